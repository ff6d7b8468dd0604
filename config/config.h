#pragma once
// The settings store, the start-up folders and the log writer.
#include "config/base64.h"
#include "config/config_store.h"
#include "config/logger.h"
#include "config/notifier.h"
#include "config/start_folders.h"
#include "config/window_controls.h"
