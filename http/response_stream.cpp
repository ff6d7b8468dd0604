#include "http/response_stream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "http/http_server_record.h"
#include "platform/clock.h"
#include "platform/read_all_at.h"

namespace velmora {

bool ConnectionIo::sendFromFile(int32_t slot, int32_t socket, const Bytes& head, const SharedFile& file,
                                int64_t offset, size_t length) {
    if (length > 0 && !file) return false;
    Bytes bytes = head;
    const size_t base = bytes.size();
    bytes.resize(base + length);
    // A file that shrank or cannot be read sends nothing.
    if (length > 0 && !readAllAt(file->get(), bytes.data() + base, length, offset)) return false;
    return send(slot, socket, bytes);
}

uint64_t nextStreamId() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

namespace {

// The head goes with the first piece, so both leave in the same packets.
// Once part of the response is out, a failure closes the connection: the
// client waits for bytes that never come, and would read the next response
// as this body. (The engine finds a file that shrank only when it writes
// the piece, and shuts the connection down itself.)
StreamStep filePiece(ConnectionIo& io, int32_t slot, int32_t socket, ResponseStream& s) {
    const size_t want = s.remaining < static_cast<int64_t>(s.pieceSize) ? static_cast<size_t>(s.remaining) : s.pieceSize;
    if (!io.sendFromFile(slot, socket, s.head, s.file, s.fileOffset, want)) {
        if (s.started) io.closeConnection(slot, socket);
        return StreamStep::Failed;
    }
    s.started = true;
    Bytes().swap(s.head);
    s.fileOffset += static_cast<int64_t>(want);
    s.throttle.count(static_cast<int64_t>(want));
    s.remaining -= static_cast<int64_t>(want);
    return StreamStep::Done;
}

StreamStep sharedPiece(ConnectionIo& io, int32_t slot, int32_t socket, ResponseStream& s) {
    if (!s.head.empty()) {
        if (!io.send(slot, socket, s.head)) return StreamStep::Failed;
        s.started = true;
        Bytes().swap(s.head);
        return StreamStep::Done;
    }
    const size_t want = s.remaining < static_cast<int64_t>(s.pieceSize) ? static_cast<size_t>(s.remaining) : s.pieceSize;
    if (!io.sendShared(slot, socket, s.shared, s.sharedOffset, want)) return StreamStep::Failed;
    s.started = true;
    s.sharedOffset += want;
    s.remaining -= static_cast<int64_t>(want);
    return StreamStep::Done;
}

}  // namespace

StreamStep pumpStream(ConnectionIo& io, int32_t slot, int32_t socket, ResponseStream& s, int64_t& wakeAtMs) {
    for (;;) {
        if (s.remaining <= 0 && s.head.empty()) return StreamStep::Done;
        if (io.queuedOutput(slot) > 0) return StreamStep::Queued;
        if (s.file) {
            const int64_t at = s.throttle.readyAt(monotonicMillis());
            if (at != 0) {
                wakeAtMs = at;
                return StreamStep::Throttled;
            }
        }
        const StreamStep step = s.file ? filePiece(io, slot, socket, s) : sharedPiece(io, slot, socket, s);
        if (step == StreamStep::Failed) return step;
    }
}

}  // namespace velmora
