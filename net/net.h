#pragma once
// The TCP connection engine and its wrappers.
#include "net/atomic_int.h"
#include "net/connection_guard_table.h"
#include "net/lock.h"
#include "net/tcp_server.h"
#include "net/worker_thread.h"
