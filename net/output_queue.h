#pragma once
// OutputQueue: the bytes a connection accepted for sending that its socket
// has not taken yet, in order. Segments are either copies of the caller's
// bytes or references into immutable shared bytes (many connections
// answering one large stored value hold one copy). Only copied bytes count
// toward the bound: a peer that stops reading can pin at most that much.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace velmora {

using SharedBytes = std::shared_ptr<const std::string>;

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

    struct WriteResult {
        size_t written = 0;
        bool failed = false;  // the connection is gone (not: the socket is full)
    };
    // Writes from the front until the socket takes no more or the queue is
    // empty, without waiting.
    WriteResult writeTo(int fd);

    // Drops every segment and gives the memory back.
    void clear();

private:
    struct Segment {
        std::string copy;    // the bytes, unless `shared` is set
        SharedBytes shared;  // or a reference to shared bytes
        size_t offset = 0;   // into `shared`
        size_t length = 0;
        size_t sent = 0;     // bytes of this segment already written
        const char* begin() const { return shared ? shared->data() + offset : copy.data(); }
    };
    // Small copies are merged into the last segment up to this size, so
    // many small sends do not cost one segment each.
    static constexpr size_t kMergeLimit = 64 * 1024;

    void dropFront(size_t bytes);

    std::deque<Segment> segments_;
    size_t total_ = 0;   // unsent bytes of every segment
    size_t copied_ = 0;  // unsent bytes of the copied segments
};

}  // namespace velmora
