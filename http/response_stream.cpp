#include "http/response_stream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "http/http_server_record.h"
#include "platform/clock.h"

namespace velmora {

ResponseStream::~ResponseStream() {
    if (fd >= 0) ::close(fd);
}

uint64_t nextStreamId() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

namespace {

// Reads `want` bytes at the stream's file offset after what `buffer` holds.
bool readPiece(ResponseStream& s, std::string& buffer, size_t want) {
    const size_t base = buffer.size();
    buffer.resize(base + want);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(s.fd, buffer.data() + base + got, want - got, s.fileOffset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the file shrank or cannot be read
        got += static_cast<size_t>(n);
        s.fileOffset += n;
    }
    return true;
}

StreamStep filePiece(ConnectionIo& io, int32_t slot, int32_t socket, ResponseStream& s) {
    const size_t want = s.remaining < static_cast<int64_t>(s.pieceSize) ? static_cast<size_t>(s.remaining) : s.pieceSize;
    if (!s.buffer || s.buffer.use_count() > 1) s.buffer = std::make_shared<std::string>();
    std::string& buffer = *s.buffer;
    buffer.clear();
    buffer.append(s.head);
    if (!readPiece(s, buffer, want)) {
        // Once part of the response is out the client waits for bytes that
        // never come, and would read the next response as this body.
        if (s.started) io.closeConnection(slot, socket);
        return StreamStep::Failed;
    }
    if (!io.sendShared(slot, socket, s.buffer, 0, buffer.size())) return StreamStep::Failed;
    s.started = true;
    Bytes().swap(s.head);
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
        if (s.fd >= 0) {
            const int64_t at = s.throttle.readyAt(monotonicMillis());
            if (at != 0) {
                wakeAtMs = at;
                return StreamStep::Throttled;
            }
        }
        const StreamStep step = s.fd >= 0 ? filePiece(io, slot, socket, s) : sharedPiece(io, slot, socket, s);
        if (step == StreamStep::Failed) return step;
    }
}

}  // namespace velmora
