#pragma once
// HttpServerRecord: the HTTP layer's state of one server number, beside the
// engine's record of the same number. The table of 1000 records is built
// once for the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "http/answer_report.h"
#include "http/http_conn_state.h"
#include "net/lock.h"
#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

inline constexpr int32_t kDefaultPacketLimit = 1048576;
inline constexpr std::string_view kDefaultServerName = "VRLN/1.00";

// Application handlers. Arguments: slot, socket, connValue (0 for
// onConnect), serverTag; onPostData also gets the PostState (0 first part
// of a longer body, 1 a middle part, 2 the last part or the whole body).
using ConnectionCallback = std::function<void(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag)>;
using PostCallback =
    std::function<void(int32_t slot, int32_t socket, int32_t connValue, int32_t serverTag, int32_t postState)>;

// The transport under the layer: the engine, or a stand-in in tests. No
// operation waits for the peer: what the socket cannot take at once waits
// in the connection's own output queue.
class ConnectionIo {
public:
    virtual ~ConnectionIo() = default;
    // Sends data, or queues what the socket cannot take now; false when the
    // connection is gone or its queue would pass its bound (it is closed).
    virtual bool send(int32_t slot, int32_t socket, const Bytes& data) = 0;
    // The same for bytes many connections share: a queued rest refers to
    // them instead of copying.
    virtual bool sendShared(int32_t slot, int32_t socket, const SharedBytes& bytes, size_t offset, size_t length) {
        return send(slot, socket, Bytes(bytes->data() + offset, length));
    }
    // The same for `head` followed by the file's bytes [offset, offset +
    // length). The engine sends them from the file; this default reads
    // them first, and is false (nothing sent) when the file is shorter.
    virtual bool sendFromFile(int32_t slot, int32_t socket, const Bytes& head, const SharedFile& file,
                              int64_t offset, size_t length);
    // Bytes accepted and not yet written.
    virtual int64_t queuedOutput(int32_t /*slot*/) { return 0; }
    // Tells the engine where the connection stands.
    virtual void setPhase(int32_t /*slot*/, int32_t /*socket*/, ConnectionPhase /*phase*/) {}
    // The same, answering whether the engine took it: false when the
    // connection is no longer live or is being closed to make room (its
    // request must then not be answered).
    virtual bool enterPhase(int32_t slot, int32_t socket, ConnectionPhase phase) {
        setPhase(slot, socket, phase);
        return true;
    }
    // Ends the connection (slot, socket); the engine later raises the close
    // event. A pair that names no live connection is ignored.
    virtual void closeConnection(int32_t slot, int32_t socket) = 0;
    // Runs task on the connection's owner, the thread that runs its events
    // (see net/tcp_server.h); dropped when the connection has ended. A
    // transport without owners runs it at once.
    virtual bool post(int32_t slot, int32_t socket, ConnectionTask task) {
        task(slot, socket);
        return true;
    }
};

// Owns the connection table. The settings and callbacks are written only by
// SetOptions and Start while the number is not running; the handlers read
// them without a lock while it runs (a stopped number rests 60 s before it
// can be chosen again, so the old run's threads never see them change).
struct HttpServerRecord {
    HttpServerRecord() = default;
    HttpServerRecord(const HttpServerRecord&) = delete;
    HttpServerRecord& operator=(const HttpServerRecord&) = delete;

    // Replaces the connection table by `limit` fresh records.
    void prepareConnections(int32_t limit);
    // The record of a slot, or nullptr outside 1..connectionLimit.
    HttpConnState* connection(int32_t slot) const {
        if (slot < 1 || slot > connectionLimit || !connTable) return nullptr;
        return &connTable[static_cast<size_t>(slot) - 1];
    }

    LazyLock lock;  // guards `running`
    int32_t running = 0;
    int32_t number = 0;  // the server number of this record; set by SetOptions

    std::unique_ptr<HttpConnState[]> connTable;
    int32_t connectionLimit = 0;
    int32_t gbCharset = 0;
    int32_t dateOffsetHours = 0;
    ConnectionCallback onGetRequest, onRangeGet, onConnect, onDisconnect, onRawData;
    PostCallback onPostData;
    Text serverName{kDefaultServerName};
    int32_t serverTag = 0;
    ConnectionCallback onPacket, onArrayPacket;  // may be absent
    AnswerObserver onAnswered;                   // may be absent
    int32_t packetLimit = kDefaultPacketLimit;

    ConnectionIo* io = nullptr;  // set by Start (the engine) or by a test
};

// Record `number` (1..1000), or nullptr outside that range.
HttpServerRecord* httpServerRecord(int32_t number);

}  // namespace velmora
