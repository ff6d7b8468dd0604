#pragma once
// CompletionQueue: a thread-safe FIFO of packets (byte count, key, context)
// with blocking dequeue, and a close that wakes every waiter. The engine
// uses it for its pool of free slots and to drive its sweep.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace velmora {

struct CompletionPacket {
    uint32_t byteCount = 0;
    uintptr_t key = 0;
    void* context = nullptr;  // not owned
};

// Owns its packets (plain values); does not own what `context` points to.
// Every operation may be called from any thread.
class CompletionQueue {
public:
    CompletionQueue() = default;
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    // Appends a packet; false once the queue is closed.
    bool post(const CompletionPacket& packet);
    // Waits without limit for the next packet; false once the queue is
    // closed (packets still queued then are dropped).
    bool dequeue(CompletionPacket& out);
    // Waits at most `limit` for the next packet; false on time-out or close.
    bool dequeueFor(CompletionPacket& out, std::chrono::milliseconds limit);
    // Takes the next packet if one is queued; false otherwise or when closed.
    bool tryDequeue(CompletionPacket& out);
    // Wakes every waiter; later posts and dequeues fail. Idempotent.
    void close();
    bool isClosed() const;
    // A pause of `pause` that ends early when the queue is closed; true
    // when it ended because of the close.
    bool waitClosedFor(std::chrono::milliseconds pause);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a packet came, or the queue closed
    // Only the close: a post must wake a dequeuer, never a pause that would
    // go back to sleep and leave the packet queued.
    std::condition_variable closedChanged_;
    std::deque<CompletionPacket> packets_;  // guarded by mutex_
    bool closed_ = false;                   // guarded by mutex_
};

}  // namespace velmora
