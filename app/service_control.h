#pragma once
// "启动所有服务" and "停止所有服务" without widgets: the window (or the
// headless mode) reads the settings texts, calls these on its controlling
// thread, and updates whatever it shows from the outcome.
#include <cstdint>

#include "app/server_settings.h"
#include "platform/text.h"
#include "service/request_callbacks.h"

namespace velmora {

class UpdateService;

enum class StartResult {
    Started,
    MissingPort,  // the port text is empty: "缺少服务端口号", nothing touched
    Refused,      // the server did not start
};

struct StartOutcome {
    StartResult result = StartResult::Refused;
    ServerArguments arguments;  // as passed; listenAddress as the server resolved it
};

// Sizes the guard table, registers `callbacks` with SetOptions and calls
// Start with the settings converted by the text-to-integer rule. On success
// serverStartTime is set to now.
StartOutcome startAllServices(UpdateService& service, const ServerSettingTexts& settings,
                              const RequestCallbacks& callbacks = applicationCallbacks());

// Stops the server; true when it was running and is now stopped, and then
// no connection is live any more (onlineCount 0).
bool stopAllServices(UpdateService& service);

// The message shown when the port is missing (GBK).
const Text& missingPortMessage();

}  // namespace velmora
