#include "service/request_callbacks.h"

#include <mutex>
#include <vector>

#include "platform/text_codec.h"
#include "projects/project_columns.h"
#include "service/answer_accounting.h"
#include "service/client_address.h"
#include "service/open_constants.h"
#include "service/range_request.h"
#include "service/release_choice.h"
#include "service/target_routing.h"
#include "service/update_service.h"
#include "stats/query_key.h"

namespace velmora {
namespace {

constexpr int32_t kGetHead = 1;
constexpr int32_t kPostHead = 2;
constexpr int32_t kUnknownKeyTimeoutSeconds = 3;

// A query string (from the first "?") is not part of what the target names:
// clients add one to get past caches.
std::string_view withoutQuery(std::string_view target) { return target.substr(0, target.find('?')); }

const Text& projectMissingText() {
    static const Text text = utf8ToGbk("项目不存在");
    return text;
}

}  // namespace

void answerUpdateQuery(UpdateService& service, int32_t slot, int32_t socket, std::string_view projectSegment,
                       std::string_view fieldSegment) {
    const Text name = decodeProjectName(projectSegment);
    const int32_t column = fieldColumnForKey(fieldSegment);
    bool found = false;
    Bytes value;
    SharedBytes shared;
    // A release under way to a share of the clients: its value is taken
    // along, the choice is made outside the lock.
    bool staged = false;
    Bytes stagedValue;
    SharedBytes stagedShared;
    uint64_t stagedRelease = 0;
    int stagedPercent = 0;
    // The counters of the release answered (they outlive every set).
    ReleaseCounter* counter = nullptr;
    ReleaseCounter* stagedCounter = nullptr;
    {
        // find moves the table's current record, so the lookup and the read
        // that depends on it form one unit under the lock; the answer is
        // queued after leaving it, to keep the section short.
        std::lock_guard<Lock> hold(service.storeLock);
        MemDatabase& store = service.projectStore;
        found = store.find(name, kNameColumn);
        // The update file is large and fetched by many clients at once:
        // every answer takes a reference to the table's own immutable
        // bytes, never a copy, so the lock is held as briefly for 1.5 GB as
        // for one byte.
        if (found && column == kDataColumn) {
            shared = store.getShared(column);
        } else if (found && column != 0) {
            value = store.getValue(column);
        }
        const ServedProject* served = found && column != 0 && service.staged ? service.staged->find(name) : nullptr;
        const StagedAnswer* next = served && served->hasStaged ? &served->staged : nullptr;
        if (served) {
            counter = served->current;
            stagedCounter = served->stagedCounts;
        }
        if (next) {
            staged = true;
            stagedRelease = next->release;
            stagedPercent = next->percent;
            if (column == kDataColumn) {
                stagedShared = next->data;
            } else {
                stagedValue = next->textOf(column);
            }
        }
    }
    HttpServer& http = service.httpServer;
    // All four keys answer from the same release for one client.
    if (staged && getsStagedRelease(requestClientAddress(service, slot).address, name, stagedRelease, stagedPercent)) {
        value = std::move(stagedValue);
        shared = std::move(stagedShared);
        counter = stagedCounter;
    }
    // Counting takes only this thread's own counters; a name a client made
    // up is counted without it.
    UpdateStats& stats = service.stats;
    const std::optional<QueryKey> key = queryKeyOf(fieldSegment);
    if (counter && key == QueryKey::Sfgx) counter->checks.fetch_add(1, std::memory_order_relaxed);
    if (counter && key == QueryKey::Gxwj) counter->downloads.fetch_add(1, std::memory_order_relaxed);
    if (!found) {
        http.SendOk(slot, socket, projectMissingText(), "html");
        stats.countUnknownProject();
    } else if (column == 0) {
        // An unknown key gets no answer; the sweep ends the connection soon.
        http.setConnectionTimeout(slot, socket, kUnknownKeyTimeoutSeconds);
        stats.countUnknownKey(name);
    } else if (shared) {
        const uint64_t bytes = shared->size();
        http.SendOkShared(slot, socket, std::move(shared), "html");
        if (key) stats.countQuery(name, *key, bytes);
    } else {
        http.SendOk(slot, socket, value, "html");
        if (key) stats.countQuery(name, *key, value.size());
    }
}

void onGetRequest(int32_t slot, int32_t socket, int32_t, int32_t) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    HttpServer& http = service->httpServer;
    const Text fullTarget = http.GetPath(slot, socket, kGetHead);
    const std::string_view target = withoutQuery(fullTarget);
    const TargetClass parts = classifyTarget(stripTarget(target));
    const TargetRoute route = routeOf(parts);
    if (route != TargetRoute::UpdateQuery) {
        // A regular file in the public folder (checked as for range
        // requests) is answered whole; the API's paths keep priority.
        if (std::optional<PublicFile> file = openPublicFile(service->publicDir, target)) {
            // The file's answer is counted under its name once it is out.
            http.SetAnswerNote(slot, socket, file->name);
            if (http.SendOpenedFile(slot, socket, file->fd.release(), file->name, {}, {}, true)) return;
            http.SetAnswerNote(slot, socket, {});
        }
    }
    switch (route) {
    case TargetRoute::UpdateQuery:
        answerUpdateQuery(*service, slot, socket, parts.segments[1], parts.segments[2]);
        return;
    case TargetRoute::Redirect:
        http.SendFound(slot, socket, defaultSiteUrl);
        return;
    case TargetRoute::Close:
        http.closeConnection(slot, socket);
        return;
    }
}

void onRangeGet(int32_t slot, int32_t socket, int32_t, int32_t) {
    UpdateService* service = UpdateService::current();
    if (!service || slot <= 0 || socket <= 0) return;
    // Two range requests of one connection never overlap: its owner runs
    // one handler at a time, and a file still leaving holds the requests
    // behind it until it is out.
    HttpServer& http = service->httpServer;
    const Text target = http.GetPath(slot, socket, kGetHead);
    const Text range = http.GetRange(slot, socket);
    // The file goes to the sender opened. A target that leaves the public
    // folder, or names no readable file, is handed on as no file, which the
    // range sender answers with 404.
    std::optional<PublicFile> file = openPublicFile(service->publicDir, withoutQuery(target));
    const int fd = file ? file->fd.release() : -1;
    const std::string name = file ? file->name : std::string();
    // The file's answer is counted under its name once it is out.
    if (file) http.SetAnswerNote(slot, socket, name);
    // Every request gets an answer, as nginx gives it for the same value:
    // without one a proxy in front would pair this request with the next
    // one's answer.
    switch (classifyRangeValue(range)) {
    case RangeValue::Empty:
        if (fd < 0) {
            http.SendOpenedFileRange(slot, socket, -1, name, {}, {});  // 404
        } else {
            http.SendOpenedFile(slot, socket, fd, name, {}, {}, true);
        }
        return;
    case RangeValue::Invalid:
        // Texts that select no range: 416 with the file's size (or 404, or
        // the whole file when If-Range names another version).
        http.SendOpenedFileRange(slot, socket, fd, name, "x", "x");
        return;
    case RangeValue::Ranges:
        break;
    }
    RangeList ranges;
    parseRangeList(range, &ranges);
    http.SendOpenedFileRange(slot, socket, fd, name, ranges.starts[0], ranges.ends[0]);
}

void onPostData(int32_t slot, int32_t socket, int32_t, int32_t, int32_t postState) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    HttpServer& http = service->httpServer;
    int32_t declared = 0;
    int32_t received = 0;
    Bytes part;
    if (!http.GetPostData(slot, socket, declared, received, part)) return;
    // An upload is kept up to the packet limit of the settings; a POST that
    // declares more is refused before any of it is kept.
    const HttpServerRecord* rec = http.record();
    if (declared > (rec ? rec->packetLimit : kDefaultPacketLimit)) {
        service->guardTable.releaseBuffer(slot);
        http.closeConnection(slot, socket);
        return;
    }
    if (service->guardTable.applyBuffer(slot, postState, part) == 0) {
        // The whole body is now in `part`; the service has no use for it yet.
        const Text target = http.GetPath(slot, socket, kPostHead);
        (void)target;
    }
}

void onRawData(int32_t slot, int32_t socket, int32_t, int32_t) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    Bytes dropped;
    service->httpServer.GetRawData(slot, socket, dropped);
}

void onPacket(int32_t slot, int32_t socket, int32_t, int32_t) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    static const Bytes reply = utf8ToGbk("收到的数据");
    service->httpServer.SendPacket(slot, socket, reply);
}

void onArrayPacket(int32_t slot, int32_t socket, int32_t, int32_t) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    // The received items are not used: the answer is always the same two,
    // so they are not copied out of the frame.
    static const std::vector<Bytes> reply = {utf8ToGbk("数组发送"), utf8ToGbk("数组内容")};
    service->httpServer.SendPacketArray(slot, socket, reply);
}

void onConnect(int32_t, int32_t, int32_t, int32_t) {
    if (UpdateService* service = UpdateService::current()) service->onlineCount.fetch_add(1);
}

void onDisconnect(int32_t slot, int32_t socket, int32_t, int32_t) {
    UpdateService* service = UpdateService::current();
    if (!service) return;
    service->onlineCount.fetch_sub(1);
    // An unfinished upload of the connection is dropped, unless a newer
    // connection already took the slot (its first part replaces the buffer).
    Text address;
    int32_t slotSocket = 0;
    service->httpServer.GetPeer(slot, address, nullptr, &slotSocket);
    if (slotSocket == socket) service->guardTable.releaseBuffer(slot);
}

void onEngineEvent(int32_t, int32_t, int32_t, int32_t) {}

RequestCallbacks applicationCallbacks() {
    return RequestCallbacks{onConnect, onDisconnect, onGetRequest, onPostData,  onRangeGet,
                            onRawData, onPacket,     onArrayPacket, onEngineEvent, onAnswered};
}

}  // namespace velmora
