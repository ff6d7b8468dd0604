// The packet protocol on a connection: frames in, onPacket / onArrayPacket
// out, and the two packet senders.
#include <chrono>
#include <mutex>

#include "http/connection_events.h"
#include "http/packet_frame.h"
#include "http/send_throttle.h"

namespace velmora {
namespace {

constexpr size_t kPacketPieceSize = 4096;
constexpr auto kThrottlePause = std::chrono::milliseconds(100);
constexpr size_t kKeptPacketBytes = 64 * 1024;

using Guard = std::unique_lock<LazyLock>;

void raise(const ConnectionCallback& callback, HttpServerRecord& rec, int32_t slot, int32_t socket,
           int32_t value) {
    if (callback) callback(slot, socket, value, rec.serverTag);
}

// Sends a frame in 4096-byte pieces; with bytesPerSecond >= 1 it pauses
// 100 ms at a time while the bytes of the current one-second window exceed
// the rate.
bool sendFrame(ConnectionIo& io, int32_t slot, int32_t socket, const Bytes& frame, int32_t bytesPerSecond) {
    SendThrottle throttle(bytesPerSecond, kThrottlePause);
    Bytes piece;
    for (size_t offset = 0; offset < frame.size(); offset += kPacketPieceSize) {
        throttle.waitForRoom();
        piece.assign(frame, offset, kPacketPieceSize);
        if (!io.send(slot, socket, piece)) return false;
        if (offset + piece.size() < frame.size()) throttle.count(static_cast<int64_t>(piece.size()));
    }
    return true;
}

// The id a reply echoes: that of the connection's last frame, if it had one.
struct ReplyId {
    bool withId;
    int32_t id;
};

ReplyId replyIdOf(HttpConnState& c) {
    std::lock_guard<LazyLock> guard(c.lock);
    return {c.hasPacketId == 1, c.packetId};
}

// Keeps the start of a frame for the next delivery. `rest` lies in
// `buffered` or in the delivery.
void keepUnfinishedFrame(HttpConnState& c, Bytes&& buffered, std::string_view rest, int32_t packetLimit) {
    if (!buffered.empty() && rest.data() >= buffered.data() && rest.data() < buffered.data() + buffered.size()) {
        // Only the bytes of the frames taken from the front move.
        buffered.erase(0, static_cast<size_t>(rest.data() - buffered.data()));
        c.packetBuffer = std::move(buffered);
    } else {
        c.packetBuffer.assign(rest);
    }
    if (rest.size() >= kFrameHeaderSize) {
        const int32_t length = readInt32(rest.data() + 6);
        if (length >= 0 && length <= packetLimit) c.packetBuffer.reserve(kFrameHeaderSize + static_cast<size_t>(length));
    }
}

// The connection is Responding while a frame leaves (its pieces may pause
// for a throttle), so it is not taken to make room half-way; afterwards it
// is idle from the end of that frame. Any thread may send.
class Sending {
public:
    Sending(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket)
        : rec_(rec), c_(c), slot_(slot), socket_(socket) {
        std::lock_guard<LazyLock> guard(c_.lock);
        if (c_.socket != socket_) return;
        ++c_.packetSends;
        tellPhase(rec_, c_, slot_, socket_);
    }
    ~Sending() {
        std::lock_guard<LazyLock> guard(c_.lock);
        if (c_.socket != socket_) return;
        if (c_.packetSends > 0) --c_.packetSends;
        tellPhase(rec_, c_, slot_, socket_, true);
    }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

private:
    HttpServerRecord& rec_;
    HttpConnState& c_;
    int32_t slot_;
    int32_t socket_;
};

// After its callback, a packet above the working size gives its memory back;
// only the callback reads it.
void releaseLargePacket(HttpConnState& c) {
    if (c.packetPayload.capacity() > kKeptPacketBytes) Bytes().swap(c.packetPayload);
    if (c.packetItems.capacity() * sizeof(ItemSpan) > kKeptPacketBytes) std::vector<ItemSpan>().swap(c.packetItems);
}

}  // namespace

void handlePackets(HttpServerRecord& rec, int32_t slot, int32_t socket, int32_t connValue,
                   std::string_view data) {
    HttpConnState* c = rec.connection(slot);
    if (!c) return;
    Guard guard(c->lock);
    if (!rec.onPacket || !rec.onArrayPacket) {
        // Without both packet callbacks the connection carries raw data.
        c->mode = ConnMode::RawTcp;
        c->rawData.assign(data);
        guard.unlock();
        raise(rec.onRawData, rec, slot, socket, connValue);
        guard.lock();
        c->rawData.clear();
        return;
    }
    // An unfinished frame grows by appending each delivery (its full size
    // is reserved once its header is in), never by copying it whole again.
    Bytes buffered = std::move(c->packetBuffer);
    c->packetBuffer = Bytes();
    std::string_view rest = data;
    if (!buffered.empty()) {
        buffered.append(data);
        rest = buffered;
    }
    while (!rest.empty()) {
        const FrameScan scan = scanFrame(rest, rec.packetLimit);
        switch (scan.status) {
            case FrameScan::NeedMore:
                keepUnfinishedFrame(*c, std::move(buffered), rest, rec.packetLimit);
                return;
            case FrameScan::UnknownType:
                return;  // the rest of the delivery is dropped; the connection stays
            case FrameScan::BadTag:
            case FrameScan::TooLarge:
            case FrameScan::BadLength:
                c->mode = ConnMode::Closing;
                guard.unlock();
                if (rec.io) rec.io->closeConnection(slot, socket);
                return;
            case FrameScan::Complete:
                break;
        }
        rest.remove_prefix(scan.size);
        const std::string_view payload = scan.payload;
        bool isArray = false;
        switch (scan.type) {
            case FrameType::Data:
                c->packetPayload.assign(payload);
                break;
            case FrameType::DataWithId:
                if (payload.size() < 4) continue;  // no room for the id: dropped
                c->hasPacketId = 1;
                c->packetId = readInt32(payload.data());
                c->packetPayload.assign(payload.substr(4));
                break;
            case FrameType::Array:
                if (!parseFrameItemSpans(payload, c->packetItems)) continue;
                c->packetPayload.assign(payload);
                isArray = true;
                break;
            case FrameType::ArrayWithId: {
                std::vector<ItemSpan> items;
                if (!parseFrameItemSpans(payload, items) || items.empty() || items.back().length < 4) continue;
                c->hasPacketId = 1;
                c->packetId = readInt32(payload.data() + items.back().offset);
                items.pop_back();
                c->packetItems = std::move(items);
                c->packetPayload.assign(payload);
                isArray = true;
                break;
            }
        }
        guard.unlock();
        raise(isArray ? rec.onArrayPacket : rec.onPacket, rec, slot, socket, connValue);
        guard.lock();
        releaseLargePacket(*c);
    }
}

bool sendPacket(HttpServerRecord& rec, int32_t slot, int32_t socket, std::string_view data,
                int32_t bytesPerSecond) {
    HttpConnState* c = rec.connection(slot);
    if (!c || data.empty() || !rec.io) return false;
    // Keeps the frames of one connection whole; sends on other connections
    // never wait for it, and the connection's own receive path does not
    // either (a throttled send sleeps holding only this).
    std::lock_guard<std::mutex> frameGuard(c->packetSendLock);
    const ReplyId reply = replyIdOf(*c);
    Bytes frame;
    appendDataFrame(frame, data, reply.withId, reply.id);
    const Sending sending(rec, *c, slot, socket);
    return sendFrame(*rec.io, slot, socket, frame, bytesPerSecond);
}

bool sendPacketArray(HttpServerRecord& rec, int32_t slot, int32_t socket, std::span<const Bytes> items) {
    HttpConnState* c = rec.connection(slot);
    if (!c || items.empty() || !rec.io) return false;
    std::lock_guard<std::mutex> frameGuard(c->packetSendLock);
    const ReplyId reply = replyIdOf(*c);
    Bytes frame;
    appendArrayFrame(frame, items, reply.withId, reply.id);
    const Sending sending(rec, *c, slot, socket);
    return sendFrame(*rec.io, slot, socket, frame, 0);
}

}  // namespace velmora
