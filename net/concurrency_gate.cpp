/*
 * Counts the tokens held (running_) against limit_, with the counts guarded by mutex_. enter() and
 * yield() both take a token through waitForToken, and leave() gives one back and wakes a parked
 * thread. While tokens are short, one parked thread at a time is the watcher and waits with a
 * timeout, and the other parked threads wait without one.
 */
#include "net/concurrency_gate.h"

#include <unistd.h>

namespace velmora {

void ConcurrencyGate::open(int limit) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A limit of zero or below becomes 1.
    limit_ = limit < 1 ? 1 : limit;
    running_ = 0;
    serving_ = 0;
    closed_ = false;
    watching_ = false;
}

void ConcurrencyGate::close() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    freed_.notify_all();
}

bool ConcurrencyGate::waitForToken(std::unique_lock<std::mutex>& hold) {
    bool watched = false;
    while (!closed_ && running_ >= limit_) {
        if (watching_) {
            freed_.wait(hold);
            continue;
        }
        watching_ = true;
        const bool someoneServes = serving_.load(std::memory_order_relaxed) > 0;
        const uint64_t seen = progress_.load(std::memory_order_relaxed);
        // The check is short while some holder serves and long while all of them wait for events.
        const bool timedOut = freed_.wait_for(hold, someoneServes ? kStallCheck : kIdleCheck) ==
                              std::cv_status::timeout;
        watching_ = false;
        watched = true;
        const int serving = serving_.load(std::memory_order_relaxed);
        // Example: with limit 2, running 2 and serving 2, if served() is not called for 20 ms,
        // this thread takes a third token.
        if (timedOut && !closed_ && someoneServes && serving > 0 && serving >= running_ &&
            progress_.load(std::memory_order_relaxed) == seen)
            break;  // every token holder is stuck in a handler: serve beside them
    }
    // Another parked thread takes over the watch.
    if (watched) freed_.notify_one();
    if (closed_) return false;
    ++running_;
    return true;
}

bool ConcurrencyGate::enter() {
    std::unique_lock<std::mutex> hold(mutex_);
    return waitForToken(hold);
}

void ConcurrencyGate::leave() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        --running_;
    }
    freed_.notify_one();
}

bool ConcurrencyGate::yield() {
    // This fast path reads without the mutex, so the same check is repeated under the mutex.
    if (running_.load(std::memory_order_relaxed) <= limit_.load(std::memory_order_relaxed)) return true;
    std::unique_lock<std::mutex> hold(mutex_);
    if (running_ <= limit_ && !closed_) return true;
    // Gives the token back first, so that the wait counts running_ without this thread.
    --running_;
    return waitForToken(hold);
}

void ConcurrencyGate::lend() {
    serving_.fetch_sub(1, std::memory_order_relaxed);
    leave();
}

void ConcurrencyGate::takeBack() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++running_;
    }
    serving_.fetch_add(1, std::memory_order_relaxed);
}

int processorTokens() {
    // sysconf answers -1 on error, and that also becomes 1.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1 : static_cast<int>(online);
}

}  // namespace velmora
