#include "net/output_queue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace velmora {

bool OutputQueue::appendCopy(const char* data, size_t length) {
    if (length == 0) return true;
    if (copied_ + length > kCopiedBound) return false;
    Segment* last = segments_.empty() ? nullptr : &segments_.back();
    if (last && !last->shared && last->length + length <= kMergeLimit) {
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
    s.offset = offset;
    s.length = length;
    segments_.push_back(std::move(s));
    total_ += length;
}

OutputQueue::WriteResult OutputQueue::writeTo(int fd) {
    constexpr size_t kMaxPieces = 16;
    WriteResult result;
    while (!segments_.empty()) {
        iovec pieces[kMaxPieces];
        size_t count = 0;
        for (auto it = segments_.begin(); it != segments_.end() && count < kMaxPieces; ++it, ++count) {
            pieces[count].iov_base = const_cast<char*>(it->begin() + it->sent);
            pieces[count].iov_len = it->length - it->sent;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) result.failed = true;
            return result;
        }
        result.written += static_cast<size_t>(n);
        dropFront(static_cast<size_t>(n));
    }
    return result;
}

void OutputQueue::dropFront(size_t bytes) {
    total_ -= bytes;
    while (bytes > 0) {
        Segment& front = segments_.front();
        const size_t take = std::min(bytes, front.length - front.sent);
        front.sent += take;
        bytes -= take;
        if (!front.shared) copied_ -= take;
        if (front.sent == front.length) segments_.pop_front();
    }
}

void OutputQueue::clear() {
    std::deque<Segment>().swap(segments_);
    total_ = 0;
    copied_ = 0;
}

}  // namespace velmora
