#pragma once
// Helpers that tests of several folders share: a scratch folder removed at
// the end, a blocking HTTP client on loopback, and a child process whose
// output is captured.
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
