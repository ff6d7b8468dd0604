// Request assembly: turns the deliveries of one connection into requests,
// raises the application's callbacks and flushes the responses they wrote.
//
// A request ends where a proxy in front of the server says it ends: a body
// that a GET or HEAD declares with Content-Length is read and dropped (mode
// BodyDiscard), disagreeing lengths and any Transfer-Encoding end the
// connection.
//
// A response that cannot leave at once (a file, a large body, a peer that
// reads slowly) continues as the connection's ResponseStream, from the
// engine's drain event. Until it is out, later bytes of the connection wait
// in heldInput; they are then processed in order, so pipelined requests are
// answered one after the other as before. The engine is told the phase of
// the connection: Responding from the moment a request is whole until its
// answer is handed over (a stream included), ReadingRequest while a head or
// POST body is unfinished (it must be whole within the connection's
// time-out from its first byte, also when that byte came with the end of
// the previous request), Waiting otherwise.
//
// Everything here runs on the connection's owner (see net/tcp_server.h):
// deliveries and drains come from the engine there, and the throttle
// timer posts its wake-ups there.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "http/connection_events.h"
#include "http/request_head.h"
#include "http/response_builder.h"
#include "http/throttle_timer.h"

namespace velmora {
namespace {

constexpr int32_t kNestingLimit = 10000;
constexpr auto kNestingPause = std::chrono::milliseconds(100);
constexpr size_t kHeadLimit = 64 * 1024;  // a buffered head longer than this closes the connection
constexpr size_t kPieceSize = 81920;
// Bytes that may wait behind an unfinished response; a peer that sends
// more without reading is closed.
constexpr size_t kHeldInputLimit = 256 * 1024;
// A pending response keeps at most this much memory between requests.
constexpr size_t kKeptPendingBytes = 64 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

using Guard = std::unique_lock<LazyLock>;

// One delivery's connection: every callback gets slot, socket, the
// connection value read when the delivery arrived, and the server tag.
struct Conn {
    HttpServerRecord& rec;
    HttpConnState& state;
    int32_t slot;
    int32_t socket;
    int32_t value;
};

void raise(const ConnectionCallback& callback, const Conn& k) {
    if (callback) callback(k.slot, k.socket, k.value, k.rec.serverTag);
}

void raisePost(const Conn& k, int32_t postState) {
    if (k.rec.onPostData) k.rec.onPostData(k.slot, k.socket, k.value, k.rec.serverTag, postState);
}

// Counts requests that follow the previous one within `window` seconds.
void countBurst(int32_t& burst, int64_t& stamp, int64_t window) {
    const int64_t now = std::time(nullptr);
    ++burst;
    const int64_t distance = now >= stamp ? now - stamp : stamp - now;
    if (distance >= window) burst = 0;
    stamp = now;
}

// The body length a head declares (Content-Length, any letter case); 0
// without the line. False for a value that is not plain decimal digits, and
// for two lines that disagree: a proxy in front may have taken the other
// one, and the two would no longer agree on where the next request starts.
bool declaredBodyLength(std::string_view head, int64_t& length) {
    length = 0;
    bool seen = false;
    for (const std::string_view value : headerValues(head, "Content-Length")) {
        int64_t parsed = 0;
        if (value.empty() || value.front() < '0' || value.front() > '9') return false;
        const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (result.ec != std::errc() || result.ptr != value.data() + value.size()) return false;
        if (seen && parsed != length) return false;
        length = parsed;
        seen = true;
    }
    return true;
}

// A body in chunks is not read by this server: taken as raw bytes it would
// be run as requests, so such a request ends the connection.
bool hasTransferEncoding(std::string_view head) { return headerValue(head, "Transfer-Encoding").has_value(); }

bool isMethodPrefix(std::string_view d) {
    for (std::string_view method : {"GET ", "POST", "HEAD", "VRPT"}) {
        if (method.starts_with(d)) return true;
    }
    return false;
}

// The layer gives up on the connection: nothing more is read from it.
void closeForError(const Conn& k, Guard& guard) {
    k.state.mode = ConnMode::Closing;
    k.state.postHeadBuffer.clear();
    k.state.nesting = 0;
    guard.unlock();
    if (k.rec.io) k.rec.io->closeConnection(k.slot, k.socket);
}

// The request is whole: the connection responds from now until its answer
// is handed over, so it is not chosen to make room meanwhile. false when
// the engine refuses (the connection is being closed to make room): the
// request is then not answered and the guard is released. The answer's
// report starts without a note (an unanswered request leaves none behind)
// and with the head of the request it answers.
bool beginAnswer(const Conn& k, Guard& guard, bool post) {
    HttpConnState& c = k.state;
    if (c.phase != ConnectionPhase::Responding && k.rec.io) {
        if (!k.rec.io->enterPhase(k.slot, k.socket, ConnectionPhase::Responding)) {
            closeForError(k, guard);
            return false;
        }
        c.phase = ConnectionPhase::Responding;
    }
    c.answeringPost = post;
    c.answerNote.clear();
    return true;
}

// A byte that may not stand in a request head, as nginx judges it: a NUL
// anywhere, and in the request line any control byte or DEL. A header
// value may hold other control bytes (they are the application's to
// judge); text bytes above 127 are GBK and stay.
bool hasForbiddenHeadByte(std::string_view head) {
    if (head.find('\0') != std::string_view::npos) return true;
    const std::string_view line = head.substr(0, head.find("\r\n"));
    for (const char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

// A head this server cannot take is answered 400 and the connection ends
// once that is out, as nginx does: cut or read around the bad byte, the
// head could end elsewhere for a proxy in front than for this server (a
// Content-Length behind a NUL would be missed and the body run as a
// request).
void refuseHead(const Conn& k, Guard& guard) {
    HttpConnState& c = k.state;
    c.postHeadBuffer.clear();
    Bytes().swap(c.heldInput);
    if (!beginAnswer(k, guard, false)) return;
    c.mode = ConnMode::Closing;
    c.nesting = 0;
    c.closeAfterResponse = true;
    Bytes answer;
    const ResponseContext ctx{k.rec.serverName, k.rec.gbCharset != 0, k.rec.dateOffsetHours, std::time(nullptr)};
    buildBadRequest(answer, ctx);
    const int64_t headBytes = static_cast<int64_t>(headLength(answer));
    if (!k.rec.io) return;
    if (k.rec.io->send(k.slot, k.socket, answer))
        reportAnswer(k.rec, c, k.slot, 400, static_cast<int64_t>(answer.size()) - headBytes, true, false);
    if (k.rec.io->queuedOutput(k.slot) == 0) {
        guard.unlock();
        k.rec.io->closeConnection(k.slot, k.socket);
        guard.lock();
    }
}

// Keeps an incomplete head until the next delivery completes it.
void bufferHead(const Conn& k, Guard& guard, std::string_view d, ConnMode mode) {
    if (d.size() > kHeadLimit) {
        closeForError(k, guard);
        return;
    }
    k.state.postHeadBuffer.assign(d);
    k.state.mode = mode;
    k.state.nesting = 0;
}

// Bytes that are neither HTTP nor packets: the connection stays raw until it ends.
void deliverRaw(const Conn& k, Guard& guard, std::string_view d) {
    k.state.mode = ConnMode::RawTcp;
    k.state.rawData.assign(d);
    guard.unlock();
    raise(k.rec.onRawData, k);
    guard.lock();
    k.state.rawData.clear();
    k.state.nesting = 0;
}

// After the answer of a request whose client asked to end the connection:
// nothing more is read, and the connection ends once the answer is out
// (at once, or from the drain event). True when it ends.
bool closeAfterAnswer(const Conn& k, Guard& guard, std::string_view head) {
    HttpConnState& c = k.state;
    if (!headWantsClose(head)) return false;
    c.mode = ConnMode::Closing;
    c.nesting = 0;
    c.closeAfterResponse = true;
    Bytes().swap(c.heldInput);
    if (!c.stream && k.rec.io && k.rec.io->queuedOutput(k.slot) == 0) {
        guard.unlock();
        k.rec.io->closeConnection(k.slot, k.socket);
        guard.lock();
    }
    return true;
}

// After a request's answer: when it still leaves as a stream, the bytes
// after the request wait until it is out. True when they were kept.
bool holdBehindStream(HttpConnState& c, std::string_view rest) {
    if (!c.stream) return false;
    c.nesting = 0;
    c.heldInput.insert(0, rest);
    return true;
}

// Processes the requests at the start of d, pipelined ones included, until
// d is used up or the connection changes mode.
void processRequest(const Conn& k, std::string_view d) {
    HttpConnState& c = k.state;
    HttpServerRecord& rec = k.rec;
    Guard guard(c.lock);
    for (;;) {
        if (c.nesting > kNestingLimit) {
            c.nesting = 0;
            guard.unlock();
            std::this_thread::sleep_for(kNestingPause);
            return;
        }
        if (d.size() < 4) {
            // The start of a method or tag: wait for the rest.
            if (isMethodPrefix(d)) {
                bufferHead(k, guard, d, ConnMode::GetHeadPending);
            } else {
                deliverRaw(k, guard, d);
            }
            return;
        }
        const std::string_view method = d.substr(0, 4);
        if (method == "GET " || method == "HEAD") {
            const bool isHead = method == "HEAD";
            const size_t end = d.find(kHeadEnd);
            if (end == std::string_view::npos) {
                bufferHead(k, guard, d, ConnMode::GetHeadPending);
                return;
            }
            if (hasForbiddenHeadByte(d.substr(0, end))) {
                refuseHead(k, guard);
                return;
            }
            c.mode = ConnMode::New;
            c.getHead.assign(d.substr(0, end));
            // A body is read and dropped, so that the next request starts
            // where a proxy in front thinks it does.
            int64_t bodyLength = 0;
            if (hasTransferEncoding(c.getHead) || !declaredBodyLength(c.getHead, bodyLength)) {
                closeForError(k, guard);
                return;
            }
            const bool ranged = headHasRange(c.getHead);
            if (!beginAnswer(k, guard, false)) return;
            if (isHead) {
                c.headRequest = 1;
            } else {
                countBurst(c.getBurst, c.getStamp, ranged ? 2 : 1);
            }
            guard.unlock();
            raise(ranged ? rec.onRangeGet : rec.onGetRequest, k);
            // A ranged GET is answered by its callback directly.
            if (!ranged || isHead) flushPending(rec, k.slot, k.socket);
            guard.lock();
            if (isHead) c.headRequest = 0;
            d.remove_prefix(end + kHeadEnd.size());
            const size_t bodyHere = static_cast<size_t>(std::min<int64_t>(bodyLength, static_cast<int64_t>(d.size())));
            d.remove_prefix(bodyHere);
            if (static_cast<int64_t>(bodyHere) < bodyLength && c.mode == ConnMode::New) {
                c.mode = ConnMode::BodyDiscard;
                c.discardLeft = bodyLength - static_cast<int64_t>(bodyHere);
            }
            if (closeAfterAnswer(k, guard, c.getHead)) return;
            if (holdBehindStream(c, d)) return;
            if (d.empty() || c.mode != ConnMode::New) {
                c.nesting = 0;
                return;
            }
            ++c.nesting;
            continue;
        }
        if (method == "POST") {
            const size_t end = d.find(kHeadEnd);
            if (end == std::string_view::npos) {
                bufferHead(k, guard, d, ConnMode::PostHeadPending);
                return;
            }
            if (hasForbiddenHeadByte(d.substr(0, end))) {
                refuseHead(k, guard);
                return;
            }
            c.postHead.assign(d.substr(0, end));
            int64_t declared = 0;
            if (!declaredBodyLength(c.postHead, declared) || declared > std::numeric_limits<int32_t>::max() ||
                hasTransferEncoding(c.postHead)) {
                closeForError(k, guard);
                return;
            }
            const auto length = static_cast<int32_t>(declared);
            c.contentLength = length;
            std::string_view rest = d.substr(end + kHeadEnd.size());
            const std::string_view body = rest.substr(0, static_cast<size_t>(length));
            rest.remove_prefix(body.size());
            c.receivedLength = static_cast<int32_t>(body.size());
            c.postPart.assign(body);
            if (body.size() == static_cast<size_t>(length)) {
                // The whole body is here (or there is none).
                if (!beginAnswer(k, guard, true)) return;
                c.mode = ConnMode::New;
                countBurst(c.postBurst, c.postStamp, 2);
                guard.unlock();
                raisePost(k, 2);
                flushPending(rec, k.slot, k.socket);
                guard.lock();
                if (closeAfterAnswer(k, guard, c.postHead)) return;
                if (holdBehindStream(c, rest)) return;
                if (rest.empty() || c.mode != ConnMode::New) {
                    c.nesting = 0;
                    return;
                }
                d = rest;
                ++c.nesting;
                continue;
            }
            c.mode = ConnMode::PostBody;
            c.nesting = 0;
            guard.unlock();
            raisePost(k, 0);
            return;
        }
        if (method == "VRPT") {
            c.mode = ConnMode::Packet;
            c.nesting = 0;
            guard.unlock();
            handlePackets(rec, k.slot, k.socket, k.value, d);
            return;
        }
        deliverRaw(k, guard, d);
        return;
    }
}

// A further delivery of a POST body.
void continuePost(const Conn& k, Guard& guard, std::string_view d) {
    HttpConnState& c = k.state;
    const size_t missing = static_cast<size_t>(c.contentLength - c.receivedLength);
    const std::string_view part = d.substr(0, missing);
    const std::string_view rest = d.substr(part.size());
    c.receivedLength += static_cast<int32_t>(part.size());
    c.postPart.assign(part);
    if (c.receivedLength < c.contentLength) {
        guard.unlock();
        raisePost(k, 1);
        return;
    }
    if (!beginAnswer(k, guard, true)) return;
    guard.unlock();
    raisePost(k, 2);
    flushPending(k.rec, k.slot, k.socket);
    guard.lock();
    if (c.mode != ConnMode::PostBody) return;
    c.mode = ConnMode::New;
    c.nesting = 0;
    if (closeAfterAnswer(k, guard, c.postHead)) return;
    if (holdBehindStream(c, rest)) return;
    guard.unlock();
    // Bytes after the body start the next request.
    if (!rest.empty()) processRequest(k, rest);
}

}  // namespace

bool sendInPieces(ConnectionIo& io, int32_t slot, int32_t socket, const Bytes& data, size_t pieceSize) {
    if (data.size() <= pieceSize) return io.send(slot, socket, data);
    Bytes piece;
    for (size_t offset = 0; offset < data.size(); offset += pieceSize) {
        piece.assign(data, offset, pieceSize);
        if (!io.send(slot, socket, piece)) return false;
    }
    return true;
}

bool flushPending(HttpServerRecord& rec, int32_t slot, int32_t socket) {
    HttpConnState* c = rec.connection(slot);
    if (!c) return false;
    std::lock_guard<LazyLock> guard(c->lock);
    if (c->pending.empty() && !c->pendingBody) return true;
    bool sent = true;
    const int32_t kind = c->pendingKind;
    if ((kind >= kNotFound && kind <= kFound) || (kind >= kNotModified && kind <= kMovedPermanently)) {
        // 100 Continue is not the answer; raw bytes without a status line
        // are not told either.
        const int32_t status = kind == kContinue ? 0 : statusOfHead(c->pending);
        const int64_t headBytes = static_cast<int64_t>(headLength(c->pending));
        if (!rec.io) {
            sent = false;
        } else if (!c->pendingBody && c->pending.size() <= kPieceSize) {
            sent = rec.io->send(slot, socket, c->pending);
            if (sent) {
                const int64_t body = static_cast<int64_t>(c->pending.size()) - headBytes;
                reportAnswer(rec, *c, slot, status, body, true, false);
            }
        } else {
            // Larger answers leave piece by piece from one shared copy: the
            // pending bytes themselves (moved, not copied), or the shared
            // body after the head.
            auto stream = std::make_unique<ResponseStream>();
            stream->pieceSize = kPieceSize;
            if (c->pendingBody) {
                stream->answer.bodyTotal = static_cast<int64_t>(c->pendingBody->size());
                stream->head = std::move(c->pending);
                stream->shared = std::move(c->pendingBody);
            } else {
                stream->answer.bodyTotal = static_cast<int64_t>(c->pending.size()) - headBytes;
                stream->shared = std::make_shared<const std::string>(std::move(c->pending));
            }
            stream->answer.status = status;
            stream->remaining = static_cast<int64_t>(stream->shared->size());
            sent = beginStream(rec, *c, slot, socket, std::move(stream));
        }
        if (kind == kOk) c->headRequest = 0;
    }
    if (c->pending.capacity() > kKeptPendingBytes) {
        Bytes().swap(c->pending);
    } else {
        c->pending.clear();
    }
    c->pendingBody.reset();
    c->pendingKind = kNothingPending;
    return sent;
}

bool beginStream(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket,
                 std::unique_ptr<ResponseStream> stream) {
    if (!rec.io) return false;
    stream->id = nextStreamId();
    int64_t wakeAt = 0;
    switch (pumpStream(*rec.io, slot, socket, *stream, wakeAt)) {
        case StreamStep::Done: reportStreamAnswer(rec, c, slot, *stream); return true;
        case StreamStep::Failed: reportStreamAnswer(rec, c, slot, *stream); return false;
        case StreamStep::Throttled: wakeStreamAt(wakeAt, rec, *rec.io, slot, socket, stream->id); break;
        case StreamStep::Queued: break;
    }
    c.stream = std::move(stream);
    tellPhase(rec, c, slot, socket);
    return true;
}

void tellPhase(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket, bool frameEnded) {
    ConnectionPhase phase = ConnectionPhase::Waiting;
    if (c.stream || c.packetSends > 0) {
        phase = ConnectionPhase::Responding;
    } else if (c.mode == ConnMode::GetHeadPending || c.mode == ConnMode::PostHeadPending ||
               c.mode == ConnMode::PostBody || c.mode == ConnMode::BodyDiscard ||
               (c.mode == ConnMode::Packet && !c.packetBuffer.empty())) {
        phase = ConnectionPhase::ReadingRequest;
    }
    // A packet or raw connection that finished a frame is idle from now on.
    const bool restamp = frameEnded && phase == ConnectionPhase::Waiting &&
                         (c.mode == ConnMode::Packet || c.mode == ConnMode::RawTcp);
    if ((phase == c.phase && !restamp) || !rec.io) return;
    c.phase = phase;
    rec.io->setPhase(slot, socket, phase);
}

void handleAccept(HttpServerRecord& rec, int32_t slot, int32_t socket, int32_t value,
                  std::string_view peerAddress, int32_t peerPort) {
    HttpConnState* c = rec.connection(slot);
    if (!c) return;
    {
        // The slot's previous connection was closed (and its state reset)
        // before the engine gave the slot out again.
        std::lock_guard<LazyLock> guard(c->lock);
        c->resetForAccept(peerAddress, peerPort, socket);
    }
    if (rec.onConnect) rec.onConnect(slot, socket, value, rec.serverTag);
}

void handleClose(HttpServerRecord& rec, int32_t slot, int32_t socket) {
    HttpConnState* c = rec.connection(slot);
    if (!c) return;
    int32_t value;
    {
        std::lock_guard<LazyLock> guard(c->lock);
        value = c->connValue;
    }
    if (rec.onDisconnect) rec.onDisconnect(slot, socket, value, rec.serverTag);
    // The engine gives the slot out again only after this returns, so the
    // state still belongs to the connection that ended.
    std::lock_guard<LazyLock> guard(c->lock);
    // An answer cut short by the end of its connection is told with the
    // bytes that went.
    if (c->stream) reportStreamAnswer(rec, *c, slot, *c->stream);
    c->resetForClose();
}

namespace {

// One delivery (or bytes that waited behind a stream) by the connection's mode.
void dispatch(const Conn& k, Guard& guard, std::string_view data) {
    HttpConnState* c = &k.state;
    HttpServerRecord& rec = k.rec;
    switch (c->mode) {
        case ConnMode::New:
            guard.unlock();
            processRequest(k, data);
            return;
        case ConnMode::Packet:
            guard.unlock();
            handlePackets(rec, k.slot, k.socket, k.value, data);
            return;
        case ConnMode::RawTcp:
            c->rawData.assign(data);
            guard.unlock();
            raise(rec.onRawData, k);
            guard.lock();
            c->rawData.clear();
            return;
        case ConnMode::PostHeadPending:
        case ConnMode::GetHeadPending: {
            Bytes joined = std::move(c->postHeadBuffer);
            c->postHeadBuffer.clear();
            joined.append(data);
            c->mode = ConnMode::New;
            guard.unlock();
            processRequest(k, joined);
            return;
        }
        case ConnMode::PostBody:
            continuePost(k, guard, data);
            return;
        case ConnMode::BodyDiscard: {
            const size_t dropped = static_cast<size_t>(std::min<int64_t>(c->discardLeft, static_cast<int64_t>(data.size())));
            c->discardLeft -= static_cast<int64_t>(dropped);
            if (c->discardLeft > 0) return;
            c->mode = ConnMode::New;
            data.remove_prefix(dropped);
            if (data.empty()) return;
            guard.unlock();
            processRequest(k, data);
            return;
        }
        case ConnMode::Closing:
            return;
    }
}

// Keeps bytes that arrive while a response is still leaving.
void holdDelivery(const Conn& k, Guard& guard, std::string_view data) {
    if (k.state.heldInput.size() + data.size() > kHeldInputLimit) {
        closeForError(k, guard);
        return;
    }
    k.state.heldInput.append(data);
}

}  // namespace

void handleReceive(HttpServerRecord& rec, int32_t slot, int32_t socket, std::string_view data) {
    HttpConnState* c = rec.connection(slot);
    if (!c || data.empty()) return;
    Guard guard(c->lock);
    const Conn k{rec, *c, slot, socket, c->connValue};
    if (c->stream || c->workingHeld) {
        holdDelivery(k, guard, data);
        return;
    }
    dispatch(k, guard, data);
    if (!guard.owns_lock()) guard.lock();
    if (c->socket == socket) tellPhase(rec, *c, slot, socket, true);
}

void handleDrain(HttpServerRecord& rec, int32_t slot, int32_t socket, uint64_t streamId) {
    HttpConnState* c = rec.connection(slot);
    if (!c || !rec.io) return;
    Guard guard(c->lock);
    if (c->socket != socket) return;
    if (!c->stream) {
        // The last answer before a close the client asked for is out.
        if (c->closeAfterResponse && streamId == 0 && rec.io->queuedOutput(slot) == 0) {
            guard.unlock();
            rec.io->closeConnection(slot, socket);
        }
        return;
    }
    if (streamId != 0 && c->stream->id != streamId) return;
    int64_t wakeAt = 0;
    switch (pumpStream(*rec.io, slot, socket, *c->stream, wakeAt)) {
        case StreamStep::Queued: return;
        case StreamStep::Throttled: wakeStreamAt(wakeAt, rec, *rec.io, slot, socket, c->stream->id); return;
        case StreamStep::Done: break;
        case StreamStep::Failed:
            // The connection is failing (the engine closes it): what waited
            // behind the response is not answered.
            c->mode = ConnMode::Closing;
            Bytes().swap(c->heldInput);
            break;
    }
    reportStreamAnswer(rec, *c, slot, *c->stream);
    c->stream.reset();
    if (c->closeAfterResponse) {
        if (rec.io->queuedOutput(slot) == 0) {
            guard.unlock();
            rec.io->closeConnection(slot, socket);
        }
        return;  // else the next drain event ends it
    }
    // The bytes that waited behind the response, in order; new deliveries
    // keep joining heldInput meanwhile.
    if (!c->workingHeld) {
        c->workingHeld = true;
        while (!c->stream && !c->heldInput.empty() && c->mode != ConnMode::Closing) {
            Bytes work = std::move(c->heldInput);
            c->heldInput = Bytes();
            const Conn k{rec, *c, slot, socket, c->connValue};
            dispatch(k, guard, work);
            if (!guard.owns_lock()) guard.lock();
        }
        c->workingHeld = false;
    }
    if (c->heldInput.capacity() > kKeptPendingBytes && c->heldInput.empty()) Bytes().swap(c->heldInput);
    if (c->socket == socket) tellPhase(rec, *c, slot, socket);
}

}  // namespace velmora
