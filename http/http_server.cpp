/*
 * Puts an HTTP layer on a numbered TCP engine server. SetOptions picks a free server number and
 * fills its record with callbacks and options. Start then sizes the connection table, makes
 * EngineIo the record's transport and starts the engine, whose handlers find the record by the
 * number and pass each event on. Writers check whether the calling thread owns the connection: the
 * owner leaves the answer in the connection's pending fields, while other threads build it under
 * the connection lock and post it to the owner. Accessors copy stored per-connection state under
 * that lock. Stop releases the number, which stays unused for kNumberRest seconds.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/connection_events.h"
#include "http/file_sender.h"
#include "http/mime_types.h"
#include "http/request_head.h"
#include "http/response_builder.h"
#include "net/owner_query.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

// Start clamps the connection limit into kMinConnections..kMaxConnections; a stopped number waits
// kNumberRest seconds before chooseServerNumber hands it out again.
constexpr int32_t kMinConnections = 10;
constexpr int32_t kMaxConnections = 100;
constexpr std::time_t kNumberRest = 60;

// The engine as the layer's transport, for one server number.
class EngineIo final : public ConnectionIo {
public:
    // Start sets this before the engine runs; until then every call goes to number 0.
    void setNumber(int32_t number) { number_ = number; }
    bool send(int32_t slot, int32_t socket, const Bytes& data) override {
        // The engine calls report 1 for success; any other result becomes false.
        return velmora::send(number_, slot, socket, data) == 1;
    }
    bool sendShared(int32_t slot, int32_t socket, const SharedBytes& bytes, size_t offset, size_t length) override {
        return velmora::sendShared(number_, slot, socket, bytes, offset, length) == 1;
    }
    bool sendFromFile(int32_t slot, int32_t socket, const Bytes& head, const SharedFile& file, int64_t offset,
                      size_t length) override {
        return velmora::sendFromFile(number_, slot, socket, head, file, offset, length) == 1;
    }
    int64_t queuedOutput(int32_t slot) override { return velmora::queuedOutput(number_, slot); }
    void setPhase(int32_t slot, int32_t socket, ConnectionPhase phase) override {
        velmora::setConnectionPhase(number_, slot, socket, phase);
    }
    bool enterPhase(int32_t slot, int32_t socket, ConnectionPhase phase) override {
        // The same engine call as setPhase, but the caller learns whether the phase was taken.
        return velmora::setConnectionPhase(number_, slot, socket, phase) == 1;
    }
    void closeConnection(int32_t slot, int32_t socket) override { velmora::closeConnection(number_, slot, socket); }
    bool post(int32_t slot, int32_t socket, ConnectionTask task) override {
        return velmora::post(number_, slot, socket, std::move(task)) == 1;
    }
    // Whether the calling thread owns the connection in `slot` (runs one of
    // its events or tasks), so that it may change the connection's state.
    bool onOwner(int32_t slot) const { return runsOnOwner(number_, slot); }

private:
    int32_t number_ = 0;
};

// One record and one EngineIo per server number; number n lives at index n - 1 of each array.
struct Tables {
    std::array<HttpServerRecord, kServerTableSize> records;
    std::array<EngineIo, kServerTableSize> engineIo;
    LazyLock chooseLock;  // serialises the choice and the release of server numbers
};

Tables& tables() {
    // Built on first use and shared by every HttpServer object.
    static Tables instance;
    return instance;
}

// Engine handlers; the engine hands back this layer's server number, which
// start gave it as the events' tag.
void onEngineAccept(int slot, int socket, int value, int httpServerNumber) {
    // Null for a number outside 1..kServerTableSize, so a stray tag is ignored.
    HttpServerRecord* rec = httpServerRecord(httpServerNumber);
    if (!rec) return;
    Text address;
    int port = 0;
    int storedSocket = 0;
    peerInfo(httpServerNumber, slot, address, port, storedSocket);
    handleAccept(*rec, slot, socket, value, address, port);
}

void onEngineClose(int slot, int socket, int /*userValue*/, int httpServerNumber) {
    if (HttpServerRecord* rec = httpServerRecord(httpServerNumber)) handleClose(*rec, slot, socket);
}

void onEngineDrain(int slot, int socket, int /*userValue*/, int httpServerNumber) {
    if (HttpServerRecord* rec = httpServerRecord(httpServerNumber)) handleDrain(*rec, slot, socket);
}

void onEngineReceive(int slot, int socket, int byteCount, int /*userValue*/, int httpServerNumber) {
    HttpServerRecord* rec = httpServerRecord(httpServerNumber);
    // Slots below 1 are dropped before any receive buffer is read.
    if (!rec || slot < 1) return;
    // A view of the slot's receive buffer: it stays intact until this
    // handler returns, and every path that keeps bytes past it copies them.
    handleReceive(*rec, slot, socket, receivedView(httpServerNumber, slot, socket, byteCount));
}

// The body a response carries: none for a HEAD request, whose client would
// read bytes after the head as its next response.
std::string_view bodyFor(const HttpConnState& c, std::string_view body) {
    return c.headRequest == 1 ? std::string_view() : body;
}

// Whether the calling thread may change the connection's HTTP state itself:
// it owns the connection (a callback, a drain, a posted task), or the
// transport has no owners (one that runs posted tasks at once).
bool onOwner(HttpServerRecord& rec, int32_t slot) {
    // Any transport that isn't an EngineIo casts to null and counts as owner, so its callers take
    // the direct path.
    const auto* engine = dynamic_cast<const EngineIo*>(rec.io);
    return !engine || engine->onOwner(slot);
}

// An answer made off the owner goes to the owner, which sends it at once,
// in order with the connection's events.
bool postAnswer(HttpServerRecord& rec, int32_t slot, int32_t socket, ResponseKind kind, Bytes head,
                SharedBytes body) {
    // The task holds head and body by value; when it runs it looks the connection up again by
    // slot, drops the answer if there is none, stores it under the lock and calls flushPending
    // only after the lock is released.
    return rec.io->post(slot, socket,
                        [rec = &rec, kind, head = std::move(head), body = std::move(body)](int32_t s, int32_t sock) {
                            HttpConnState* state = rec->connection(s);
                            if (!state) return;
                            {
                                std::lock_guard<LazyLock> guard(state->lock);
                                state->pending = head;
                                state->pendingBody = body;
                                state->pendingKind = kind;
                            }
                            flushPending(*rec, s, sock);
                        });
}

// A file answer asked for by a thread of the application's own goes to the
// connection's owner, which starts it in order with the connection's
// events. `send` owns copies of everything it uses; an opened file is held
// by a descriptor that closes when the task is dropped.
bool postFileAnswer(HttpServerRecord& rec, int32_t slot, int32_t socket, std::function<void(int32_t, int32_t)> send) {
    // Whether the task was accepted; false means send never runs, and everything it captured is
    // dropped with it.
    return rec.io->post(slot, socket, std::move(send));
}

// A copy of the caller's cookie list, so a posted task does not point into an array that may be
// gone when it runs.
struct OwnedCookies {
    std::vector<CookieSpec> list;
    explicit OwnedCookies(std::span<const CookieSpec> cookies) : list(cookies.begin(), cookies.end()) {}
};

ResponseContext contextOf(const HttpServerRecord& rec) {
    // The clock is read when the context is made, so one answer carries one time.
    return ResponseContext{rec.serverName, rec.gbCharset != 0, rec.dateOffsetHours, std::time(nullptr)};
}

}  // namespace

Text normaliseListenAddress(const Text& given) {
    Text address;
    for (char c : given) {
        if (c != ' ') address.push_back(c);
    }
    if (address.empty()) return "0.0.0.0";
    in_addr numeric{};
    if (inet_pton(AF_INET, address.c_str(), &numeric) == 1) return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) return address;
    char text[INET_ADDRSTRLEN] = {};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    // If inet_ntop fails, address keeps the name that was looked up.
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) address = text;
    freeaddrinfo(found);
    return address;
}

HttpServerRecord* httpServerRecord(int32_t number) {
    if (number < 1 || number > kServerTableSize) return nullptr;
    return &tables().records[static_cast<size_t>(number) - 1];
}

void HttpServerRecord::prepareConnections(int32_t limit) {
    // Replaces the whole table, so every earlier connection state is dropped; Start calls this
    // with a limit already clamped to at least 10.
    connTable = std::make_unique<HttpConnState[]>(static_cast<size_t>(limit));
    connectionLimit = limit;
}

int32_t chooseServerNumber(std::time_t now) {
    // Holds the lock Stop takes when it marks a number stopped, so a choice and a release never
    // interleave.
    std::lock_guard<LazyLock> guard(tables().chooseLock);
    for (int32_t n = 1; n <= kServerTableSize; ++n) {
        const ServerStatus status = serverStatus(n);
        if (status.running != 0) continue;
        // A number is taken when it isn't running and its stop time lies in the future or more
        // than 60 s back. With now 1000: stop time 950 is 50 s ago and is skipped; stop time 930
        // is 70 s ago and is chosen.
        if (status.stopTime > now || now - status.stopTime > kNumberRest) return n;
    }
    // 0 when none is free; SetOptions then finds no record and sets nothing.
    return 0;
}

// ---------------------------------------------------------------- lifecycle

void HttpServer::SetOptions(ConnectionCallback onConnect, ConnectionCallback onDisconnect,
                            ConnectionCallback onGetRequest, PostCallback onPostData,
                            ConnectionCallback onRangeGet, ConnectionCallback onRawData, int32_t dateOffsetHours,
                            Text& serverName, int32_t gbCharset, ConnectionCallback onPacket,
                            ConnectionCallback onArrayPacket, int32_t packetLimit) {
    // The number is stored even when it is 0, so later calls on this object find no record and
    // return their failure values.
    const int32_t number = chooseServerNumber(std::time(nullptr));
    setServerNumber(number);
    HttpServerRecord* rec = httpServerRecord(number);
    if (!rec) return;
    rec->number = number;
    rec->onConnect = std::move(onConnect);
    rec->onDisconnect = std::move(onDisconnect);
    rec->onGetRequest = std::move(onGetRequest);
    rec->onPostData = std::move(onPostData);
    rec->onRangeGet = std::move(onRangeGet);
    rec->onRawData = std::move(onRawData);
    rec->dateOffsetHours = dateOffsetHours;
    rec->gbCharset = gbCharset;
    rec->onPacket = std::move(onPacket);
    rec->onArrayPacket = std::move(onArrayPacket);
    rec->onAnswered = nullptr;  // an observer of an earlier run of the number is not this one's
    // A limit of zero or less takes kDefaultPacketLimit.
    rec->packetLimit = packetLimit > 0 ? packetLimit : kDefaultPacketLimit;
    // serverName is in and out: an empty name is replaced by the default, and the caller sees the
    // replacement.
    if (serverName.empty()) serverName = kDefaultServerName;
    rec->serverName = serverName;
}

void HttpServer::SetOptions(ConnectionCallback onConnect, ConnectionCallback onDisconnect,
                            ConnectionCallback onGetRequest, PostCallback onPostData,
                            ConnectionCallback onRangeGet, ConnectionCallback onRawData, int32_t dateOffsetHours) {
    // An empty name, so the default server name is used; the options not passed take the
    // declaration's defaults.
    Text serverName;
    SetOptions(std::move(onConnect), std::move(onDisconnect), std::move(onGetRequest), std::move(onPostData),
               std::move(onRangeGet), std::move(onRawData), dateOffsetHours, serverName);
}

void HttpServer::SetAnswerObserver(AnswerObserver observer) {
    // Must follow SetOptions: the record is found by the number SetOptions chose, and SetOptions
    // clears any observer set before it.
    if (HttpServerRecord* rec = httpServerRecord(serverNumber())) rec->onAnswered = std::move(observer);
}

int32_t HttpServer::Start(Text& listenAddress, int32_t port, int32_t acceptCount, int32_t listenerCount,
                          int32_t ioThreadCount, TimeoutHandler onEngineEvent, int32_t connectionLimit,
                          int32_t serverTag, int32_t defaultTimeout, int32_t /*defenceValue*/,
                          int32_t checkInterval) {
    const int32_t number = serverNumber();
    HttpServerRecord* rec = httpServerRecord(number);
    if (!rec) return 0;
    bool wasRunning;
    {
        std::lock_guard<LazyLock> guard(rec->lock);
        wasRunning = rec->running == 1;
    }
    if (wasRunning) {
        // Refused from a handler of this server: its table stays as it is.
        if (Stop() != 1) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Clamped: a limit of 5 becomes 10 and 500 becomes 100. The listen address is normalised
    // before the callback check, so the caller's text changes even when Start then returns 0.
    if (connectionLimit < kMinConnections) connectionLimit = kMinConnections;
    listenAddress = normaliseListenAddress(listenAddress);
    // Every callback set by the short SetOptions and the engine event handler must be present; the
    // packet callbacks may be empty.
    if (!rec->onConnect || !rec->onDisconnect || !rec->onGetRequest || !rec->onPostData || !rec->onRangeGet ||
        !rec->onRawData || !onEngineEvent) {
        return 0;
    }
    if (connectionLimit > kMaxConnections) connectionLimit = kMaxConnections;
    // Each start rebuilds the table, so no connection state survives a restart.
    rec->prepareConnections(connectionLimit);
    rec->serverTag = serverTag;
    EngineIo& io = tables().engineIo[static_cast<size_t>(number) - 1];
    io.setNumber(number);
    rec->io = &io;
    setDrainHandler(onEngineDrain);
    // The number is given twice: once as the engine's server number, and once as the tag that
    // comes back to the handlers as httpServerNumber.
    const int started = TcpServer::start(number, onEngineAccept, onEngineClose, onEngineReceive,
                                         std::move(onEngineEvent), listenAddress, port, acceptCount,
                                         listenerCount, ioThreadCount, connectionLimit, number, defaultTimeout,
                                         1, checkInterval);
    if (started != 1) return 0;
    // running is set only once the engine has started, so a failed start leaves the record
    // stopped.
    std::lock_guard<LazyLock> guard(rec->lock);
    rec->running = 1;
    return 1;
}

int32_t HttpServer::Stop(int32_t) {
    const int32_t number = serverNumber();
    HttpServerRecord* rec = httpServerRecord(number);
    if (!rec) return 0;
    {
        std::lock_guard<LazyLock> guard(rec->lock);
        // Stopping a server that isn't running reports 0.
        if (rec->running == 0) return 0;
    }
    // If the engine won't stop, running stays 1 and the number stays taken.
    if (TcpServer::stop() != 1) return 0;
    {
        std::lock_guard<LazyLock> guard(rec->lock);
        rec->running = 0;
    }
    // The stop is recorded under the lock chooseServerNumber holds, so the number's rest period
    // starts from this call.
    std::lock_guard<LazyLock> guard(tables().chooseLock);
    markServerStopped(number);
    return 1;
}

// ---------------------------------------------------------------- helpers

HttpServerRecord* HttpServer::record() const { return httpServerRecord(serverNumber()); }

HttpConnState* HttpServer::connection(int32_t slot) const {
    HttpServerRecord* rec = record();
    return rec ? rec->connection(slot) : nullptr;
}

// headKind 1 gives the stored GET head and 2 the POST head; any other value gives empty text. The
// result is a copy taken under the connection lock.
Text HttpServer::storedHead(int32_t slot, int32_t headKind) const {
    HttpConnState* c = connection(slot);
    if (!c) return {};
    std::lock_guard<LazyLock> guard(c->lock);
    if (headKind == 1) return c->getHead;
    if (headKind == 2) return c->postHead;
    return {};
}

template <typename Build>
int32_t HttpServer::store(int32_t slot, int32_t socket, ResponseKind kind, const Build& build) {
    HttpServerRecord* rec = record();
    HttpConnState* c = rec ? rec->connection(slot) : nullptr;
    if (!c) return 0;
    const ResponseContext ctx = contextOf(*rec);
    if (onOwner(*rec, slot)) {
        // A callback's answer: sent once the callback returns.
        std::lock_guard<LazyLock> guard(c->lock);
        c->pending.clear();
        c->pendingBody.reset();
        build(c->pending, ctx, *c);
        c->pendingKind = kind;
        return 1;
    }
    // From a thread of the application's own: the answer is made here and
    // the connection's owner sends it.
    Bytes head;
    {
        std::lock_guard<LazyLock> guard(c->lock);
        build(head, ctx, *c);
    }
    return postAnswer(*rec, slot, socket, kind, std::move(head), {}) ? 1 : 0;
}

// ---------------------------------------------------------------- packets

Bytes HttpServer::GetPacketData(int32_t slot) {
    HttpConnState* c = connection(slot);
    if (!c) return {};
    std::lock_guard<LazyLock> guard(c->lock);
    return c->packetPayload;
}

int32_t HttpServer::GetPacketArray(int32_t slot, std::vector<Bytes>& items) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    items.clear();
    items.reserve(c->packetItems.size());
    // Each item is made from the payload with its span's offset and length; earlier contents of
    // items are cleared first.
    for (const ItemSpan& span : c->packetItems) items.emplace_back(c->packetPayload, span.offset, span.length);
    return 1;
}

bool HttpServer::SendPacket(int32_t slot, int32_t socket, std::string_view data, int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    return rec && sendPacket(*rec, slot, socket, data, bytesPerSecond);
}

bool HttpServer::SendPacketArray(int32_t slot, int32_t socket, std::span<const Bytes> items) {
    HttpServerRecord* rec = record();
    return rec && sendPacketArray(*rec, slot, socket, items);
}

// ---------------------------------------------------------------- writers

int32_t HttpServer::SendOk(int32_t slot, int32_t socket, std::string_view body, std::string_view type,
                           int32_t cacheMinutes, std::string_view entityTag, std::span<const CookieSpec> cookies,
                           std::string_view downloadName, std::string_view extraHeader, int32_t) {
    const OkOptions options{cacheMinutes, entityTag, cookies, downloadName, extraHeader};
    // Capturing by reference holds because store calls the builder before it returns.
    return store(slot, socket, kOk, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState& c) {
        buildOk(out, ctx, c.headRequest == 1, body, type, options);
    });
}

// The body is shared, not copied: only the head is built from it here. A null body is refused.
int32_t HttpServer::SendOkShared(int32_t slot, int32_t socket, SharedBytes body, std::string_view type) {
    HttpServerRecord* rec = record();
    HttpConnState* c = connection(slot);
    if (!rec || !c || !body) return 0;
    const auto buildHead = [&](Bytes& out, const ResponseContext& ctx, const HttpConnState& state) {
        buildOkHead(out, ctx, state.headRequest == 1, body->size(), type, OkOptions{});
    };
    if (!onOwner(*rec, slot)) {
        // Made here, sent by the connection's owner.
        Bytes head;
        {
            std::lock_guard<LazyLock> guard(c->lock);
            buildHead(head, contextOf(*rec), *c);
            // A HEAD request or an empty body sends the head alone.
            if (c->headRequest == 1 || body->empty()) body.reset();
        }
        return postAnswer(*rec, slot, socket, kOk, std::move(head), std::move(body)) ? 1 : 0;
    }
    std::lock_guard<LazyLock> guard(c->lock);
    const int32_t stored = store(slot, socket, kOk, buildHead);
    // The body is attached only after the head was stored, and only when it is not a HEAD request
    // and not empty.
    if (stored == 1 && c->headRequest != 1 && !body->empty()) c->pendingBody = std::move(body);
    return stored;
}

int32_t HttpServer::SendFound(int32_t slot, int32_t socket, std::string_view location, std::span<const CookieSpec> cookies) {
    return store(slot, socket, kFound, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState&) {
        buildRedirect(out, ctx, kFound, location, cookies);
    });
}

int32_t HttpServer::SendMovedPermanently(int32_t slot, int32_t socket, std::string_view location,
                                         std::span<const CookieSpec> cookies) {
    return store(slot, socket, kMovedPermanently, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState&) {
        buildRedirect(out, ctx, kMovedPermanently, location, cookies);
    });
}

int32_t HttpServer::SendSeeOther(int32_t slot, int32_t socket, std::string_view location,
                                 std::span<const CookieSpec> cookies) {
    return store(slot, socket, kSeeOther, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState&) {
        buildRedirect(out, ctx, kSeeOther, location, cookies);
    });
}

int32_t HttpServer::SendTemporaryRedirect(int32_t slot, int32_t socket, std::string_view location,
                                          std::span<const CookieSpec> cookies) {
    return store(slot, socket, kTemporaryRedirect, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState&) {
        buildRedirect(out, ctx, kTemporaryRedirect, location, cookies);
    });
}

int32_t HttpServer::SendContinue(int32_t slot, int32_t socket) {
    return store(slot, socket, kContinue, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState&) {
        buildContinue(out, ctx);
    });
}

int32_t HttpServer::SendServerError(int32_t slot, int32_t socket, std::string_view body) {
    return store(slot, socket, kServerError, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState& c) {
        // The full body size is passed even when bodyFor drops the bytes for a HEAD request.
        buildServerError(out, ctx, bodyFor(c, body), body.size());
    });
}

bool HttpServer::SendFile(int32_t slot, int32_t socket, Text& path, std::string_view downloadName,
                          std::span<const CookieSpec> cookies, bool rangeSupport, int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    if (!rec) return false;
    // On the owner the caller's path goes straight to sendFile; only the posted path turns
    // backslashes into slashes here, in the caller's own text.
    if (onOwner(*rec, slot)) return sendFile(*rec, slot, socket, path, downloadName, cookies, rangeSupport, bytesPerSecond);
    std::replace(path.begin(), path.end(), '\\', '/');
    // The task owns copies of path, name and cookies; it is mutable because sendFile takes the
    // path as modifiable text.
    return postFileAnswer(*rec, slot, socket,
                          [rec, path = Text(path), name = std::string(downloadName), owned = OwnedCookies(cookies),
                           rangeSupport, bytesPerSecond](int32_t s, int32_t sock) mutable {
                              sendFile(*rec, s, sock, path, name, owned.list, rangeSupport, bytesPerSecond);
                          });
}

bool HttpServer::SendFileAt(int32_t slot, int32_t socket, const std::string& fsPath, std::string_view downloadName,
                            std::span<const CookieSpec> cookies, bool rangeSupport, int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    if (!rec) return false;
    if (onOwner(*rec, slot))
        return sendFileAt(*rec, slot, socket, fsPath, downloadName, cookies, rangeSupport, bytesPerSecond);
    return postFileAnswer(*rec, slot, socket,
                          [rec, fsPath, name = std::string(downloadName), owned = OwnedCookies(cookies), rangeSupport,
                           bytesPerSecond](int32_t s, int32_t sock) {
                              sendFileAt(*rec, s, sock, fsPath, name, owned.list, rangeSupport, bytesPerSecond);
                          });
}

bool HttpServer::SendOpenedFile(int32_t slot, int32_t socket, int fd, std::string_view name,
                                std::string_view downloadName, std::span<const CookieSpec> cookies, bool rangeSupport,
                                int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    // The descriptor belongs to this call from the start, so it is closed even when there is no
    // record.
    if (!rec) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    if (onOwner(*rec, slot))
        return sendOpenedFile(*rec, slot, socket, fd, name, downloadName, cookies, rangeSupport, bytesPerSecond);
    // Held by a UniqueFd, so a task that is dropped without running closes the file.
    auto file = std::make_shared<UniqueFd>(fd);
    return postFileAnswer(*rec, slot, socket,
                          [rec, file, fileName = std::string(name), download = std::string(downloadName),
                           owned = OwnedCookies(cookies), rangeSupport, bytesPerSecond](int32_t s, int32_t sock) {
                              // release hands the descriptor to sendOpenedFile, which owns it from
                              // then on.
                              sendOpenedFile(*rec, s, sock, file->release(), fileName, download, owned.list,
                                             rangeSupport, bytesPerSecond);
                          });
}

int32_t HttpServer::SendNotModified(int32_t slot, int32_t socket, std::span<const CookieSpec> cookies) {
    return store(slot, socket, kNotModified, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState&) {
        buildNotModified(out, ctx, cookies);
    });
}

int32_t HttpServer::SendNotFound(int32_t slot, int32_t socket, std::string_view body, std::span<const CookieSpec> cookies) {
    return store(slot, socket, kNotFound, [&](Bytes& out, const ResponseContext& ctx, const HttpConnState& c) {
        buildNotFound(out, ctx, bodyFor(c, body), body.size(), cookies);
    });
}

int32_t HttpServer::SendRaw(int32_t slot, int32_t socket, std::string_view bytes, int32_t) {
    // The bytes go out exactly as given: no head is built and a HEAD request does not drop them.
    return store(slot, socket, kRaw,
                 [&](Bytes& out, const ResponseContext&, const HttpConnState&) { out.append(bytes); });
}

// ---------------------------------------------------------------- accessors

bool HttpServer::GetRawData(int32_t slot, int32_t, Bytes& out) {
    HttpConnState* c = connection(slot);
    if (!c) return false;
    std::lock_guard<LazyLock> guard(c->lock);
    out = c->rawData;
    return true;
}

// These accessors parse a copy of the stored head, so parsing holds no lock.
Text HttpServer::GetHost(int32_t slot, int32_t headKind) { return headHost(storedHead(slot, headKind)); }

Text HttpServer::GetPath(int32_t slot, int32_t, int32_t headKind) { return headPath(storedHead(slot, headKind)); }

Text HttpServer::GetCookie(int32_t slot, int32_t headKind) { return headCookie(storedHead(slot, headKind)); }

Text HttpServer::GetIfNoneMatch(int32_t slot, int32_t headKind) {
    return headIfNoneMatch(storedHead(slot, headKind));
}

int32_t HttpServer::GetSpareCounter(int32_t slot) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    return c->spareCounter;
}

Text HttpServer::GetUserAgent(int32_t slot, int32_t headKind) { return headUserAgent(storedHead(slot, headKind)); }

Text HttpServer::GetReferer(int32_t slot, int32_t headKind) { return headReferer(storedHead(slot, headKind)); }

Text HttpServer::GetHeader(int32_t slot, std::string_view name, int32_t headKind) {
    // An empty field name gives empty text without reading the head.
    if (name.empty()) return {};
    return headField(storedHead(slot, headKind), name);
}

Text HttpServer::GetRequestHead(int32_t slot, int32_t headKind) { return storedHead(slot, headKind); }

void HttpServer::SetConnValue(int32_t slot, int32_t value) {
    HttpConnState* c = connection(slot);
    if (!c) return;
    std::lock_guard<LazyLock> guard(c->lock);
    c->connValue = value;
}

int32_t HttpServer::GetConnValue(int32_t slot) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    return c->connValue;
}

void HttpServer::GetPeer(int32_t slot, Text& address, int32_t* port, int32_t* socket) {
    HttpConnState* c = connection(slot);
    if (!c) return;
    std::lock_guard<LazyLock> guard(c->lock);
    address = c->peerAddress;
    if (port) *port = c->peerPort;
    if (socket) *socket = c->socket;
}

// Returns how many times in a row this key came before the call: the keys "a", "a", "a", "b"
// return 0, 1, 2, 0. Pair A and pair B keep separate keys and counts. The peer's address, port and
// socket are written whatever is returned.
int32_t HttpServer::repeatCount(int32_t slot, std::string_view key, bool pairA, Text& address, int32_t* port,
                                int32_t* socket) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    address = c->peerAddress;
    if (port) *port = c->peerPort;
    if (socket) *socket = c->socket;
    Text& rememberedKey = pairA ? c->repeatKeyA : c->repeatKeyB;
    int32_t& count = pairA ? c->repeatCountA : c->repeatCountB;
    if (rememberedKey == key && count > 0) return count++;
    rememberedKey.assign(key);
    count = 1;
    return 0;
}

int32_t HttpServer::RepeatCountA(int32_t slot, std::string_view key, Text& address, int32_t* port,
                                 int32_t* socket) {
    return repeatCount(slot, key, true, address, port, socket);
}

int32_t HttpServer::RepeatCountB(int32_t slot, std::string_view key, Text& address, int32_t* port,
                                 int32_t* socket) {
    return repeatCount(slot, key, false, address, port, socket);
}

int32_t HttpServer::GetGetBurst(int32_t slot) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    return c->getBurst;
}

int32_t HttpServer::GetPostBurst(int32_t slot) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    return c->postBurst;
}

bool HttpServer::GetPostData(int32_t slot, int32_t socket, int32_t& contentLength, int32_t& receivedLength,
                             Bytes& part) {
    HttpConnState* c = connection(slot);
    if (!c) return false;
    std::lock_guard<LazyLock> guard(c->lock);
    // The socket must match the stored one, so a slot reused by a new connection isn't read with
    // an old socket.
    if (socket != c->socket) return false;
    contentLength = c->contentLength;
    receivedLength = c->receivedLength;
    part = c->postPart;
    return true;
}

Text HttpServer::GetRange(int32_t slot, int32_t, Text* value) {
    // The range is always read from the stored GET head; value, when given, receives a copy of the
    // result.
    const Text head = storedHead(slot, 1);
    if (!headHasRange(head)) return {};
    Text range = headRange(head);
    if (value) *value = range;
    return range;
}

int32_t HttpServer::SendFileRange(int32_t slot, int32_t socket, Text& path, Text& rangeStart, Text& rangeEnd,
                                  int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    if (!rec) return 0;
    if (onOwner(*rec, slot)) return sendFileRange(*rec, slot, socket, path, rangeStart, rangeEnd, bytesPerSecond) ? 1 : 0;
    std::replace(path.begin(), path.end(), '\\', '/');
    return postFileAnswer(*rec, slot, socket,
                          [rec, path = Text(path), from = Text(rangeStart), to = Text(rangeEnd),
                           bytesPerSecond](int32_t s, int32_t sock) mutable {
                              sendFileRange(*rec, s, sock, path, from, to, bytesPerSecond);
                          })
               ? 1
               : 0;
}

int32_t HttpServer::SendFileRangeAt(int32_t slot, int32_t socket, const std::string& fsPath,
                                    std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    if (!rec) return 0;
    if (onOwner(*rec, slot)) return sendFileRangeAt(*rec, slot, socket, fsPath, rangeStart, rangeEnd, bytesPerSecond) ? 1 : 0;
    return postFileAnswer(*rec, slot, socket,
                          [rec, fsPath, from = std::string(rangeStart), to = std::string(rangeEnd),
                           bytesPerSecond](int32_t s, int32_t sock) {
                              sendFileRangeAt(*rec, s, sock, fsPath, from, to, bytesPerSecond);
                          })
               ? 1
               : 0;
}

int32_t HttpServer::SendOpenedFileRange(int32_t slot, int32_t socket, int fd, std::string_view name,
                                        std::string_view rangeStart, std::string_view rangeEnd,
                                        int32_t bytesPerSecond) {
    HttpServerRecord* rec = record();
    if (!rec) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    if (onOwner(*rec, slot))
        return sendOpenedFileRange(*rec, slot, socket, fd, name, rangeStart, rangeEnd, bytesPerSecond) ? 1 : 0;
    auto file = std::make_shared<UniqueFd>(fd);
    return postFileAnswer(*rec, slot, socket,
                          [rec, file, fileName = std::string(name), from = std::string(rangeStart),
                           to = std::string(rangeEnd), bytesPerSecond](int32_t s, int32_t sock) {
                              sendOpenedFileRange(*rec, s, sock, file->release(), fileName, from, to, bytesPerSecond);
                          })
               ? 1
               : 0;
}

int32_t HttpServer::SetAnswerNote(int32_t slot, int32_t socket, std::string_view note) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    // A note for a socket that no longer holds the slot is refused.
    if (c->socket != socket) return 0;
    c->answerNote.assign(note);
    return 1;
}

Text HttpServer::GetContentType(int32_t slot, int32_t headKind) {
    return headContentType(storedHead(slot, headKind));
}

// Qualified so the call reaches the free function of the same name, not this method.
Text HttpServer::ExtensionForType(std::string_view contentType) { return Text(velmora::ExtensionForType(contentType)); }

int32_t HttpServer::ClearRequestHead(int32_t slot, int32_t, int32_t headKind) {
    HttpConnState* c = connection(slot);
    if (!c) return 0;
    std::lock_guard<LazyLock> guard(c->lock);
    // Only kinds 1 and 2 clear anything; any other kind changes nothing but still returns 1.
    if (headKind == 1) c->getHead.clear();
    if (headKind == 2) c->postHead.clear();
    return 1;
}

}  // namespace velmora
