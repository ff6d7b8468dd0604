/*
 * Keeps pending stream wake-ups on one timer thread for the whole process. wakeStreamAt hands each
 * request to a function-local static ThrottleTimer, which files it in a multimap ordered by due
 * time. The thread sleeps until the earliest entry is due, removes it and posts a handleDrain task
 * to that connection's ConnectionIo. The map is guarded by mutex_, and a notify from add() makes
 * the thread look at it again.
 */
#include "http/throttle_timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "http/connection_events.h"
#include "platform/clock.h"

namespace velmora {
namespace {

struct WakeUp {
    HttpServerRecord* rec;
    ConnectionIo* io;
    int32_t slot;
    int32_t socket;
    uint64_t streamId;
};

class ThrottleTimer {
public:
    ThrottleTimer() : thread_([this](std::stop_token stop) { run(stop); }) {}
    ~ThrottleTimer() {
        thread_.request_stop();
        wake_.notify_all();
    }
    ThrottleTimer(const ThrottleTimer&) = delete;
    ThrottleTimer& operator=(const ThrottleTimer&) = delete;

    void add(int64_t atMs, const WakeUp& w) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            due_.emplace(atMs, w);
        }
        wake_.notify_all();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stop.stop_requested()) {
            if (due_.empty()) {
                // A stop request also ends this wait; the continue sends control back to the loop
                // test.
                wake_.wait(hold, stop, [this] { return !due_.empty(); });
                continue;
            }
            const int64_t first = due_.begin()->first;
            // If the earliest entry is already due, or overdue, wait is zero or negative and that
            // entry fires at once.
            const int64_t wait = first - monotonicMillis();
            if (wait > 0) {
                // An earlier wake-up added meanwhile ends the wait.
                wake_.wait_for(hold, stop, std::chrono::milliseconds(wait),
                               [&] { return due_.begin()->first < first; });
                continue;
            }
            const WakeUp w = due_.begin()->second;
            due_.erase(due_.begin());
            // Unlocked while posting so that add() callers are not held up by post().
            hold.unlock();
            HttpServerRecord* rec = w.rec;
            const uint64_t streamId = w.streamId;
            w.io->post(w.slot, w.socket,
                       [rec, streamId](int slot, int socket) { handleDrain(*rec, slot, socket, streamId); });
            hold.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::multimap<int64_t, WakeUp> due_;  // guarded by mutex_
    std::jthread thread_;                 // last: starts after the fields above exist
};

}  // namespace

void wakeStreamAt(int64_t atMonotonicMs, HttpServerRecord& rec, ConnectionIo& io, int32_t slot, int32_t socket,
                  uint64_t streamId) {
    // Built on the first call; at exit its destructor stops the jthread, which joins.
    static ThrottleTimer timer;
    timer.add(atMonotonicMs, WakeUp{&rec, &io, slot, socket, streamId});
}

}  // namespace velmora
