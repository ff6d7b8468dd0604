#include "app/service_control.h"

#include <ctime>

#include "app/listen_diagnosis.h"
#include "platform/text_codec.h"
#include "service/open_constants.h"
#include "service/update_service.h"

namespace velmora {

const Text& missingPortMessage() {
    static const Text text = utf8ToGbk("缺少服务端口号");
    return text;
}

int effectivePort(int32_t port) { return port < 1 ? 80 : port; }

bool portInRange(int32_t port) { return port >= 0 && port <= 65535; }

StartOutcome startAllServices(UpdateService& service, const ServerSettingTexts& settings,
                              const RequestCallbacks& callbacks) {
    StartOutcome outcome;
    if (settings.port.empty()) {
        outcome.result = StartResult::MissingPort;
        return outcome;
    }
    ServerArguments& a = outcome.arguments;
    a = toServerArguments(settings);
    if (!portInRange(a.port)) {
        outcome.result = StartResult::PortOutOfRange;
        return outcome;
    }

    // Sized once, for every slot the server can ever hand out, whatever
    // limit was typed (init on a sized table changes nothing).
    service.guardTable.init(kGuardTableSize);

    HttpServer& http = service.httpServer;
    Text serverName = serverNameHeader;
    http.SetOptions(callbacks.onConnect, callbacks.onDisconnect, callbacks.onGetRequest, callbacks.onPostData,
                    callbacks.onRangeGet, callbacks.onRawData, 0, serverName, a.gbCharset, callbacks.onPacket,
                    callbacks.onArrayPacket, a.packetLimitBytes);
    http.SetAnswerObserver(callbacks.onAnswered);
    const int32_t started =
        http.Start(a.listenAddress, a.port, a.listenTotal, a.listenThreads, a.workerThreads, callbacks.onEngineEvent,
                   a.connectionLimit, a.serverNumber, a.timeout, a.defenceValue, a.checkInterval);
    outcome.listenedAddress = gbkToUtf8(a.listenAddress);
    if (outcome.listenedAddress.empty()) outcome.listenedAddress = "0.0.0.0";
    outcome.listenedPort = effectivePort(a.port);
    if (started != 1) {
        outcome.result = StartResult::Refused;
        return outcome;
    }
    boundAddress(http.listeningSocket(), &outcome.listenedAddress, &outcome.listenedPort);
    service.serverStartTime = std::time(nullptr);
    outcome.result = StartResult::Started;
    return outcome;
}

bool stopAllServices(UpdateService& service) {
    if (service.httpServer.Stop() != 1) return false;
    // The stop closes the connections still open without raising a close
    // event for them; every engine thread has ended by now, so nothing
    // lowers the count any more.
    service.onlineCount.store(0);
    return true;
}

}  // namespace velmora
