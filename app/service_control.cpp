#include "app/service_control.h"

#include <ctime>

#include "platform/text_codec.h"
#include "service/open_constants.h"
#include "service/update_service.h"

namespace velmora {

const Text& missingPortMessage() {
    static const Text text = utf8ToGbk("缺少服务端口号");
    return text;
}

StartOutcome startAllServices(UpdateService& service, const ServerSettingTexts& settings,
                              const RequestCallbacks& callbacks) {
    StartOutcome outcome;
    if (settings.port.empty()) {
        outcome.result = StartResult::MissingPort;
        return outcome;
    }
    ServerArguments& a = outcome.arguments;
    a = toServerArguments(settings);

    // Sized once, for every slot the server can ever hand out, whatever
    // limit was typed (init on a sized table changes nothing).
    service.guardTable.init(kGuardTableSize);

    HttpServer& http = service.httpServer;
    Text serverName = serverNameHeader;
    http.SetOptions(callbacks.onConnect, callbacks.onDisconnect, callbacks.onGetRequest, callbacks.onPostData,
                    callbacks.onRangeGet, callbacks.onRawData, 0, serverName, a.gbCharset, callbacks.onPacket,
                    callbacks.onArrayPacket, a.packetLimitBytes);
    const int32_t started =
        http.Start(a.listenAddress, a.port, a.listenTotal, a.listenThreads, a.workerThreads, callbacks.onEngineEvent,
                   a.connectionLimit, a.serverNumber, a.timeout, a.defenceValue, a.checkInterval);
    if (started != 1) {
        outcome.result = StartResult::Refused;
        return outcome;
    }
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
