#pragma once
// HttpServer: the one server object of the application. Its lower half is
// the TCP engine (TcpServer, whose operations it offers unchanged); its
// upper half is the HTTP layer: options and callbacks, request assembly,
// request accessors, response writers, file senders and the packet
// protocol. The object holds only its server number, which selects both
// the engine's record and the HTTP layer's record of that number.
//
// Threads: SetOptions, Start and Stop are called by one controlling thread.
// Every other operation may be called from any thread, normally from a
// request callback on the engine's I/O thread. Callbacks are raised with no
// lock of the layer held.
//
// Operations that take a connection take its slot number first and, where
// listed, its socket; a slot number outside 1..connectionLimit makes text
// accessors return empty text, numeric ones 0, writers 0, and the others do
// nothing. HeadKind: 1 = the stored GET/HEAD head, 2 = the stored POST head.
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

#include "http/http_conn_state.h"
#include "http/http_server_record.h"
#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

// The first server number that may be used at time `now` (wall-clock
// seconds): not running, and stopped more than 60 s ago (or never, or in the
// future). 0 when none qualifies.
int32_t chooseServerNumber(std::time_t now);

// A listen address as Start uses it: every space removed, a host name
// replaced by its IPv4 address, an empty text "0.0.0.0". A name that does
// not resolve is kept (the engine then refuses or widens it).
Text normaliseListenAddress(const Text& given);

class HttpServer : public TcpServer {
public:
    HttpServer() = default;

    // ---- Packet protocol
    Bytes GetPacketData(int32_t slot);
    // 1 and items := the items of the last array packet; 0 for a bad slot.
    int32_t GetPacketArray(int32_t slot, std::vector<Bytes>& items);
    bool SendPacket(int32_t slot, int32_t socket, std::string_view data, int32_t bytesPerSecond = 0);
    bool SendPacketArray(int32_t slot, int32_t socket, std::span<const Bytes> items);

    // ---- Options, start, stop
    // Chooses a server number, then stores the callbacks and options in its
    // record. An empty serverName becomes "VRLN/1.00" (also in the caller's
    // variable); packetLimit 0 or less becomes 1048576. onPacket and
    // onArrayPacket may be empty (packet connections then carry raw data).
    void SetOptions(ConnectionCallback onConnect, ConnectionCallback onDisconnect,
                    ConnectionCallback onGetRequest, PostCallback onPostData, ConnectionCallback onRangeGet,
                    ConnectionCallback onRawData, int32_t dateOffsetHours, Text& serverName,
                    int32_t gbCharset = 0, ConnectionCallback onPacket = {},
                    ConnectionCallback onArrayPacket = {}, int32_t packetLimit = 0);
    void SetOptions(ConnectionCallback onConnect, ConnectionCallback onDisconnect,
                    ConnectionCallback onGetRequest, PostCallback onPostData, ConnectionCallback onRangeGet,
                    ConnectionCallback onRawData, int32_t dateOffsetHours = 0);
    // The observer of answered requests (see http/answer_report.h), kept
    // for the runs of the number SetOptions chose; set after SetOptions,
    // before Start. Empty: nothing is told.
    void SetAnswerObserver(AnswerObserver observer);
    // Starts the engine with this layer's handlers. connectionLimit is held
    // within 10..100, the defence value is always 1, spaces are removed from
    // the address and a host name is resolved (listenAddress receives the
    // result). onEngineEvent is the engine's time-out handler. 1 when running.
    int32_t Start(Text& listenAddress, int32_t port, int32_t acceptCount, int32_t listenerCount,
                  int32_t ioThreadCount, TimeoutHandler onEngineEvent, int32_t connectionLimit = 0,
                  int32_t serverTag = 0, int32_t defaultTimeout = 0, int32_t defenceValue = 0,
                  int32_t checkInterval = 0);
    // Stops a running server and lets its number rest for 60 s. 1 when stopped.
    int32_t Stop(int32_t unused = 0);

    // ---- Response writers: store the response; it is sent after the
    // callback returns. 1 when stored. Each replaces what was pending.
    int32_t SendOk(int32_t slot, int32_t socket, std::string_view body, std::string_view type,
                   int32_t cacheMinutes = 0, std::string_view entityTag = {},
                   std::span<const CookieSpec> cookies = {}, std::string_view downloadName = {},
                   std::string_view extraHeader = {}, int32_t unused = 0);
    // SendOk with a body many answers share: it is sent from the shared
    // bytes themselves, never copied per connection; they must not change.
    int32_t SendOkShared(int32_t slot, int32_t socket, SharedBytes body, std::string_view type);
    int32_t SendFound(int32_t slot, int32_t socket, std::string_view location,
                      std::span<const CookieSpec> cookies = {});
    int32_t SendMovedPermanently(int32_t slot, int32_t socket, std::string_view location,
                                 std::span<const CookieSpec> cookies = {});
    int32_t SendSeeOther(int32_t slot, int32_t socket, std::string_view location,
                         std::span<const CookieSpec> cookies = {});
    int32_t SendTemporaryRedirect(int32_t slot, int32_t socket, std::string_view location,
                                  std::span<const CookieSpec> cookies = {});
    int32_t SendContinue(int32_t slot, int32_t socket);
    int32_t SendServerError(int32_t slot, int32_t socket, std::string_view body = {});
    // Sends a whole file at once (see http/file_sender.h). True when all of it went out.
    bool SendFile(int32_t slot, int32_t socket, Text& path, std::string_view downloadName = {},
                  std::span<const CookieSpec> cookies = {}, bool rangeSupport = false,
                  int32_t bytesPerSecond = 0);
    // The same by file-system name (UTF-8, used as it is).
    bool SendFileAt(int32_t slot, int32_t socket, const std::string& fsPath, std::string_view downloadName = {},
                    std::span<const CookieSpec> cookies = {}, bool rangeSupport = false,
                    int32_t bytesPerSecond = 0);
    // The same for a file the caller opened (the descriptor is taken over);
    // `name` gives the content type.
    bool SendOpenedFile(int32_t slot, int32_t socket, int fd, std::string_view name,
                        std::string_view downloadName = {}, std::span<const CookieSpec> cookies = {},
                        bool rangeSupport = false, int32_t bytesPerSecond = 0);
    int32_t SendNotModified(int32_t slot, int32_t socket, std::span<const CookieSpec> cookies = {});
    int32_t SendNotFound(int32_t slot, int32_t socket, std::string_view body,
                         std::span<const CookieSpec> cookies = {});
    int32_t SendRaw(int32_t slot, int32_t socket, std::string_view bytes, int32_t unused = 0);

    // ---- Accessors
    bool GetRawData(int32_t slot, int32_t socket, Bytes& out);
    Text GetHost(int32_t slot, int32_t headKind);
    Text GetPath(int32_t slot, int32_t socket, int32_t headKind);
    Text GetCookie(int32_t slot, int32_t headKind);
    Text GetIfNoneMatch(int32_t slot, int32_t headKind);
    int32_t GetSpareCounter(int32_t slot);
    Text GetUserAgent(int32_t slot, int32_t headKind);
    Text GetReferer(int32_t slot, int32_t headKind);
    Text GetHeader(int32_t slot, std::string_view name, int32_t headKind);
    Text GetRequestHead(int32_t slot, int32_t headKind);
    void SetConnValue(int32_t slot, int32_t value);
    int32_t GetConnValue(int32_t slot);
    void GetPeer(int32_t slot, Text& address, int32_t* port = nullptr, int32_t* socket = nullptr);
    // The number of earlier consecutive calls with the same key on this slot
    // (0 for a new key, which is then remembered). Also copies the peer.
    int32_t RepeatCountA(int32_t slot, std::string_view key, Text& address, int32_t* port = nullptr,
                         int32_t* socket = nullptr);
    int32_t RepeatCountB(int32_t slot, std::string_view key, Text& address, int32_t* port = nullptr,
                         int32_t* socket = nullptr);
    int32_t GetGetBurst(int32_t slot);
    int32_t GetPostBurst(int32_t slot);
    // False, and nothing set, when socket is not the connection's socket.
    bool GetPostData(int32_t slot, int32_t socket, int32_t& contentLength, int32_t& receivedLength,
                     Bytes& part);
    // The text after "Range: bytes=" in the GET head; also stored in *value when found.
    Text GetRange(int32_t slot, int32_t socket = 0, Text* value = nullptr);
    // Answers a range request with part of a file (see http/file_sender.h).
    int32_t SendFileRange(int32_t slot, int32_t socket, Text& path, Text& rangeStart, Text& rangeEnd,
                          int32_t bytesPerSecond = 0);
    int32_t SendFileRangeAt(int32_t slot, int32_t socket, const std::string& fsPath, std::string_view rangeStart,
                            std::string_view rangeEnd, int32_t bytesPerSecond = 0);
    int32_t SendOpenedFileRange(int32_t slot, int32_t socket, int fd, std::string_view name,
                                std::string_view rangeStart, std::string_view rangeEnd, int32_t bytesPerSecond = 0);
    // Notes a text that is told with the outcome of the answer this
    // request gets (for example the public file it names). 1 when noted.
    int32_t SetAnswerNote(int32_t slot, int32_t socket, std::string_view note);
    Text GetContentType(int32_t slot, int32_t headKind);
    Text ExtensionForType(std::string_view contentType);
    int32_t ClearRequestHead(int32_t slot, int32_t socket, int32_t headKind);

    // The layer's record of this object's number; nullptr without a number.
    HttpServerRecord* record() const;

private:
    HttpConnState* connection(int32_t slot) const;
    Text storedHead(int32_t slot, int32_t headKind) const;
    // Replaces the slot's pending response by what build(out, ctx, state)
    // writes. Off the connection's owner the answer is made at once and
    // handed to the owner of (slot, socket), which sends it.
    template <typename Build>
    int32_t store(int32_t slot, int32_t socket, ResponseKind kind, const Build& build);
    int32_t repeatCount(int32_t slot, std::string_view key, bool pairA, Text& address, int32_t* port,
                        int32_t* socket);
};

}  // namespace velmora
