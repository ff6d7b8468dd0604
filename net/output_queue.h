#pragma once
// OutputQueue: the bytes a connection accepted for sending that its socket
// has not taken yet, in order. Segments are copies of the caller's bytes,
// references into immutable shared bytes (many connections answering one
// large stored value hold one copy), or ranges of an open file, which the
// kernel copies from the page cache into the socket (sendfile) without
// passing through this process. Only copied bytes count toward the bound:
// a peer that stops reading can pin at most that much memory.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace velmora {

using SharedBytes = std::shared_ptr<const std::string>;
using SharedFile = std::shared_ptr<const UniqueFd>;

// Not thread-safe: the connection's output lock guards every call.
class OutputQueue {
public:
    // Copied bytes one connection may keep queued: one file piece beyond 4 MiB.
    static constexpr size_t kCopiedBound = 4 * 1024 * 1024 + 409600;

    OutputQueue() = default;
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    bool empty() const { return segments_.empty(); }
    int64_t size() const { return static_cast<int64_t>(total_); }
    size_t copiedBytes() const { return copied_; }

    // Appends a copy; false (nothing appended) when the copied bytes would
    // pass kCopiedBound.
    bool appendCopy(const char* data, size_t length);
    // Appends a reference to bytes[offset, offset + length).
    void appendShared(SharedBytes bytes, size_t offset, size_t length);
    // Appends the file's bytes [offset, offset + length), read when they are
    // written. A file that ends before them fails the write: the peer was
    // promised bytes that cannot come.
    void appendFile(SharedFile file, int64_t offset, size_t length);

    struct WriteResult {
        size_t written = 0;
        bool failed = false;  // the connection is gone (not: the socket is full)
    };
    // Writes from the front until the socket takes no more or the queue is
    // empty, without waiting.
    WriteResult writeTo(int fd);

    // Drops every segment and gives the memory back.
    void clear();

    // For an empty queue: writes the head and then the file's bytes
    // [offset, offset + length) that the socket takes now, read into a
    // buffer of the calling thread's, without waiting. The bytes the socket
    // takes then come from memory the processor just filled, which the
    // receiving side of a local connection copies fastest; what it does not
    // take is queued by the caller as a range of the file, so a slow peer
    // holds no copy. `shortFile`: the file ended before the range.
    static WriteResult writeHeadAndFile(int fd, const char* head, size_t headLength, int file, int64_t offset,
                                        size_t length, bool& shortFile);

private:
    struct Segment {
        std::string copy;    // the bytes, unless `shared` or `file` is set
        SharedBytes shared;  // or a reference to shared bytes
        SharedFile file;     // or a range of a file
        int64_t offset = 0;  // into `shared` or `file`
        size_t length = 0;
        size_t sent = 0;     // bytes of this segment already written
        bool inMemory() const { return !file; }
        bool isCopy() const { return !shared && !file; }
        const char* begin() const { return shared ? shared->data() + offset : copy.data(); }
    };
    // Small copies are merged into the last segment up to this size, so
    // many small sends do not cost one segment each.
    static constexpr size_t kMergeLimit = 64 * 1024;

    // Appends a reference segment of `length` bytes.
    void push(Segment segment, size_t length);
    void dropFront(size_t bytes);
    // One write of the file segment at the front; one of the memory
    // segments before the next file segment. Each is false when the socket
    // takes no more now or the connection failed.
    bool writeFileFront(int fd, WriteResult& result);
    bool writeMemoryFront(int fd, WriteResult& result);

    std::deque<Segment> segments_;
    size_t total_ = 0;   // unsent bytes of every segment
    size_t copied_ = 0;  // unsent bytes of the copied segments
};

}  // namespace velmora
