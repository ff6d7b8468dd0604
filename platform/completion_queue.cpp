/*
 * Keeps packets in a deque under one mutex, with two condition variables. changed_ wakes dequeuers
 * when a packet is posted or the queue closes, and closedChanged_ wakes only waitClosedFor pauses
 * on close. After close the deque is empty and closed_ stays true, so every later post, dequeue
 * and tryDequeue fails.
 */
#include "platform/completion_queue.h"

namespace velmora {

bool CompletionQueue::post(const CompletionPacket& packet) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closed_) return false;
        packets_.push_back(packet);
    }
    // The notify comes after the lock is released, so the woken dequeuer need not wait for a mutex
    // still held here.
    changed_.notify_one();
    return true;
}

bool CompletionQueue::dequeue(CompletionPacket& out) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return closed_ || !packets_.empty(); });
    if (closed_) return false;
    out = packets_.front();
    packets_.pop_front();
    return true;
}

bool CompletionQueue::dequeueFor(CompletionPacket& out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    // wait_for with a predicate returns false only when the limit passes with no packet queued and
    // no close.
    if (!changed_.wait_for(hold, limit, [this] { return closed_ || !packets_.empty(); })) return false;
    if (closed_) return false;
    out = packets_.front();
    packets_.pop_front();
    return true;
}

bool CompletionQueue::tryDequeue(CompletionPacket& out) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_ || packets_.empty()) return false;
    out = packets_.front();
    packets_.pop_front();
    return true;
}

void CompletionQueue::close() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
        // Queued packets are dropped; whatever their contexts point to is left alone.
        packets_.clear();
    }
    changed_.notify_all();
    closedChanged_.notify_all();
}

bool CompletionQueue::isClosed() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return closed_;
}

bool CompletionQueue::waitClosedFor(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> hold(mutex_);
    // False when the pause ran its full length without a close.
    return closedChanged_.wait_for(hold, pause, [this] { return closed_; });
}

size_t CompletionQueue::size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return packets_.size();
}

}  // namespace velmora
