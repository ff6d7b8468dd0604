/*
 * Writes a connection's queued output to a socket without waiting. The append methods add copied,
 * shared or file segments at the back, and writeTo drains from the front: runs of memory segments
 * go out in one sendmsg, and file segments go out by sendfile. dropFront then moves past whatever
 * the socket took. total_ counts every unsent byte and copied_ only those of copied segments, and
 * both fall only in dropFront and clear. writeHeadAndFile works apart from the queue, sending a
 * head and a file's first piece from a per-thread buffer.
 */
#include "net/output_queue.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "platform/read_all_at.h"

namespace velmora {

bool OutputQueue::appendCopy(const char* data, size_t length) {
    if (length == 0) return true;
    // Only copied bytes are checked, and a copy that would pass the bound is refused whole. For
    // example, with 4 MiB already copied, a 409601-byte copy is refused because it passes
    // kCopiedBound by one byte.
    if (copied_ + length > kCopiedBound) return false;
    Segment* last = segments_.empty() ? nullptr : &segments_.back();
    // A copy merges only into a copy segment that stays within 64 KiB. Shared and file segments
    // always get their own segment.
    if (last && last->isCopy() && last->length + length <= kMergeLimit) {
        last->copy.append(data, length);
        last->length += length;
    } else {
        Segment s;
        s.copy.assign(data, length);
        s.length = length;
        segments_.push_back(std::move(s));
    }
    total_ += length;
    copied_ += length;
    return true;
}

void OutputQueue::appendShared(SharedBytes bytes, size_t offset, size_t length) {
    if (length == 0) return;
    Segment s;
    s.shared = std::move(bytes);
    s.offset = static_cast<int64_t>(offset);
    push(std::move(s), length);
}

void OutputQueue::appendFile(SharedFile file, int64_t offset, size_t length) {
    if (length == 0 || !file) return;
    Segment s;
    s.file = std::move(file);
    s.offset = offset;
    push(std::move(s), length);
}

void OutputQueue::push(Segment segment, size_t length) {
    segment.length = length;
    total_ += length;
    segments_.push_back(std::move(segment));
}

OutputQueue::WriteResult OutputQueue::writeTo(int fd) {
    WriteResult result;
    while (!segments_.empty()) {
        // Each helper returns false once the socket is full or the write failed, which ends the
        // loop with the queue's remainder kept.
        const bool more = segments_.front().inMemory() ? writeMemoryFront(fd, result) : writeFileFront(fd, result);
        if (!more) break;
    }
    return result;
}

bool OutputQueue::writeFileFront(int fd, WriteResult& result) {
    const Segment& front = segments_.front();
    // Starting from offset plus sent lets a partly written file segment resume where the last
    // sendfile stopped.
    off_t at = static_cast<off_t>(front.offset + static_cast<int64_t>(front.sent));
    const ssize_t n = ::sendfile(fd, front.file->get(), &at, front.length - front.sent);
    if (n < 0) {
        // EINTR retries at once, while EAGAIN ends the loop with failed left false, so the caller
        // waits for writability instead of closing.
        if (errno == EINTR) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) result.failed = true;
        return false;
    }
    if (n == 0) {
        // The file ended before the range: its bytes will never come.
        result.failed = true;
        return false;
    }
    result.written += static_cast<size_t>(n);
    dropFront(static_cast<size_t>(n));
    return true;
}

bool OutputQueue::writeMemoryFront(int fd, WriteResult& result) {
    constexpr size_t kMaxPieces = 16;
    iovec pieces[kMaxPieces];
    size_t count = 0;
    bool fileFollows = false;
    // Gathers at most 16 memory segments and stops at the first file segment, since sendmsg can
    // carry only memory.
    for (auto it = segments_.begin(); it != segments_.end() && count < kMaxPieces; ++it) {
        if (!it->inMemory()) {
            fileFollows = true;
            break;
        }
        pieces[count].iov_base = const_cast<char*>(it->begin() + it->sent);
        pieces[count].iov_len = it->length - it->sent;
        ++count;
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    // A head followed by its file leaves in the same packets as the file's
    // first bytes.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (fileFollows ? MSG_MORE : 0));
    if (n < 0) {
        if (errno == EINTR) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) result.failed = true;
        return false;
    }
    result.written += static_cast<size_t>(n);
    dropFront(static_cast<size_t>(n));
    return true;
}

OutputQueue::WriteResult OutputQueue::writeHeadAndFile(int fd, const char* head, size_t headLength, int file,
                                                       int64_t offset, size_t length, bool& shortFile) {
    // One piece at most: the rest goes from the queue.
    constexpr size_t kReadLimit = 409600;
    thread_local std::unique_ptr<char[]> buffer;
    WriteResult result;
    const size_t want = std::min(length, kReadLimit);
    // The buffer is made once per thread at full size, so later calls reuse it whatever their
    // length.
    if (want > 0 && !buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadLimit);
    shortFile = !readAllAt(file, buffer.get(), want, offset);
    if (shortFile) return result;
    iovec pieces[2] = {{const_cast<char*>(head), headLength}, {buffer.get(), want}};
    msghdr message{};
    // Without a head, only the file piece is sent.
    message.msg_iov = headLength > 0 ? pieces : pieces + 1;
    message.msg_iovlen = headLength > 0 ? 2 : 1;
    ssize_t n;
    do {
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        // written counts head and file bytes together: with a 200-byte head, 150 written means no
        // file byte left.
        result.written = static_cast<size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        result.failed = true;
    }
    return result;
}

void OutputQueue::dropFront(size_t bytes) {
    total_ -= bytes;
    while (bytes > 0) {
        Segment& front = segments_.front();
        // Spreads the written count over segments. For example, 100 bytes against a front of
        // length 60 with 20 sent takes 40 and pops it, and the next segment takes the remaining
        // 60.
        const size_t take = std::min(bytes, front.length - front.sent);
        front.sent += take;
        bytes -= take;
        if (front.isCopy()) copied_ -= take;
        if (front.sent == front.length) segments_.pop_front();
    }
}

void OutputQueue::clear() {
    // Swapping with an empty deque gives the segments' memory back, which deque::clear need not
    // do.
    std::deque<Segment>().swap(segments_);
    total_ = 0;
    copied_ = 0;
}

}  // namespace velmora
