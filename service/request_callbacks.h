#pragma once
// The application's request callbacks, registered with the server at every
// start. Each is a plain function of 32-bit integers run on an engine thread
// (onConnect on a listener thread, the rest on the connection's owner: an
// I/O thread, or stop for the last onDisconnect; onEngineEvent in the
// time-out task the sweep posts to the owner); they reach the server and
// the project table through
// UpdateService::current().
#include <cstdint>

#include "http/http_server_record.h"
#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

class UpdateService;

// Update queries: GET /gx/<project>/<field>; a regular file in the public
// folder is answered whole (200); other targets are redirected to
// defaultSiteUrl or closed. A query string is ignored.
void onGetRequest(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
// Range requests for files under the public folder.
void onRangeGet(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
// Collects a POST body in the guard table; sends nothing.
void onPostData(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag, int32_t postState);
// Raw TCP data is fetched and dropped.
void onRawData(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
// Packet protocol: a data packet is answered "收到的数据", an array packet
// with the two items "数组发送" and "数组内容".
void onPacket(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
void onArrayPacket(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
// Count live connections in onlineCount.
void onConnect(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
void onDisconnect(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag);
// An idle connection is about to be closed by the sweep: nothing to do.
void onEngineEvent(int32_t slot, int32_t socket, int32_t userValue, int32_t serverNumber);

// The lookup behind onGetRequest, under storeLock: "项目不存在" for an
// unknown project, the column's bytes for a known field key, and for any
// other key no answer and an idle time-out of 3 seconds.
void answerUpdateQuery(UpdateService& service, int32_t slot, int32_t socket, std::string_view projectSegment,
                       std::string_view fieldSegment);

// The handlers as one set, so that a start registers them together.
struct RequestCallbacks {
    ConnectionCallback onConnect;
    ConnectionCallback onDisconnect;
    ConnectionCallback onGetRequest;
    PostCallback onPostData;
    ConnectionCallback onRangeGet;
    ConnectionCallback onRawData;
    ConnectionCallback onPacket;
    ConnectionCallback onArrayPacket;
    TimeoutHandler onEngineEvent;
    AnswerObserver onAnswered;  // statistics of public files and the access log
};

// The application's own handlers above.
RequestCallbacks applicationCallbacks();

}  // namespace velmora
