#pragma once
// The program's front ends: the headless server and its command line, the
// project commands, starting and stopping the service with the stored
// settings, and the Qt-free half of the window (the window itself is in
// app/window/, library velmora_window).
#include "app/headless.h"
#include "app/headless_args.h"
#include "app/project_command.h"
#include "app/server_settings.h"
#include "app/server_status.h"
#include "app/service_control.h"
#include "app/window_session.h"
