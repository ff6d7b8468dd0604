#pragma once
// ConcurrencyGate: lets only a few of a server's I/O threads run at once.
// More I/O threads exist than processors so that a handler that blocks (a
// lock, a disk, the application's own wait) does not hold up the others;
// but when all of them compete for the processors they mostly switch among
// themselves. A thread holds one of `limit` tokens while it waits for and
// serves events, and the threads without a token stay parked until one is
// given back. The engine's stall monitor lends the token of a thread stuck
// in a handler to a parked one until the handler returns (lend/takeBack).
//
// As a second line, one parked thread watches the others: when every token
// holder has been serving for a whole check without finishing its batch of
// events, one more thread is let in over the limit, so that no connection
// waits for a stuck handler of another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora {

// Owns nothing but its counters; any thread may call every member.
class ConcurrencyGate {
public:
    // How long the watching thread waits before it looks for a stall, while
    // some token holder serves and while all of them wait for events.
    static constexpr std::chrono::milliseconds kStallCheck{20};
    static constexpr std::chrono::milliseconds kIdleCheck{200};

    ConcurrencyGate() = default;
    ConcurrencyGate(const ConcurrencyGate&) = delete;
    ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

    // Opens the gate with `limit` tokens (at least 1), none of them taken.
    void open(int limit);
    // Wakes every parked thread; enter() and yield() answer false from now on.
    void close();

    // Takes a token, waiting while every token is held. On false (closed)
    // the caller holds none.
    bool enter();
    // Gives the token back.
    void leave();
    // Between batches: a thread over the limit gives its token back and
    // parks until one is free. On false (closed) the caller holds none.
    bool yield();

    // A token holder starts / stops serving the events of one wait.
    void beginServing() { serving_.fetch_add(1, std::memory_order_relaxed); }
    void endServing() { serving_.fetch_sub(1, std::memory_order_relaxed); }
    // A batch of events served (or one event: any progress will do).
    void served() { progress_.fetch_add(1, std::memory_order_relaxed); }

    // Around a block inside a handler (the thread is serving): lend gives
    // the thread's token back (any thread may call it on the stuck
    // thread's behalf), takeBack takes one without waiting, even over the
    // limit, since the thread must finish its handler; the excess ends at
    // the next yield().
    void lend();
    void takeBack();

    int limit() const { return limit_.load(); }
    int running() const { return running_.load(); }

private:
    // Waits (holding mutex_) until a token is free, the gate closes, or a
    // stall lets this thread in; then takes the token unless closed.
    bool waitForToken(std::unique_lock<std::mutex>& hold);

    mutable std::mutex mutex_;
    std::condition_variable freed_;  // a token was given back, or the gate closed
    bool closed_ = false;            // guarded by mutex_
    bool watching_ = false;          // guarded by mutex_; a parked thread watches for stalls
    // Written under mutex_; atomic so that yield() sees without the mutex
    // that the thread is within the limit (the common case).
    std::atomic<int> limit_{1};
    std::atomic<int> running_{0};  // tokens held
    // Atomic, written without the mutex by the serving threads.
    std::atomic<int> serving_{0};         // token holders serving events
    std::atomic<uint64_t> progress_{0};   // events served so far
};

// The number of tokens for this machine: its online processors, at least 1.
int processorTokens();

}  // namespace velmora
