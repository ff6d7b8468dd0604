#pragma once
// "启动所有服务" and "停止所有服务" without widgets: the window (or the
// headless mode) reads the settings texts, calls these on its controlling
// thread, and updates whatever it shows from the outcome.
#include <cstdint>
#include <string>

#include "app/server_settings.h"
#include "platform/text.h"
#include "service/request_callbacks.h"

namespace velmora {

class UpdateService;

enum class StartResult {
    Started,
    MissingPort,  // the port text is empty: "缺少服务端口号", nothing touched
    PortOutOfRange,  // the port reads below 0 or above 65535: nothing touched
    Refused,      // the server did not start
};

struct StartOutcome {
    StartResult result = StartResult::Refused;
    ServerArguments arguments;  // as passed; listenAddress as the server resolved it
    // Started: where the listening socket is bound (dotted IPv4 and port,
    // after the engine's defaults). Otherwise the address and port it tried.
    std::string listenedAddress;
    int listenedPort = 0;
};

// Sizes the guard table, registers `callbacks` with SetOptions and calls
// Start with the settings converted by the text-to-integer rule. A port that
// reads 0 (no digits, or "0") is the engine's 80; one below 0 or above 65535
// is refused before anything is touched, so the server never listens on
// another port than the one the settings show. On success serverStartTime
// is set to now.
StartOutcome startAllServices(UpdateService& service, const ServerSettingTexts& settings,
                              const RequestCallbacks& callbacks = applicationCallbacks());

// Stops the server; true when it was running and is now stopped, and then
// no connection is live any more (onlineCount 0).
bool stopAllServices(UpdateService& service);

// The message shown when the port is missing (GBK).
const Text& missingPortMessage();

// The port the engine listens on for a port setting: below 1 means 80.
int effectivePort(int32_t port);
// Whether a converted port setting can be started: 0..65535 (0 is 80).
bool portInRange(int32_t port);

}  // namespace velmora
