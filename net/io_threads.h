#pragma once
// IoThreads: a server's I/O threads as one unit — the epoll set they wait
// on together, the hand-off queue through which events and tasks reach
// whichever of them looks next, the concurrency gate that lets only as many
// of them run as there are processors, and the stall monitor that hands
// the events of a thread stuck in a handler to the others. Connections are
// served by Connection::serve on these threads; other threads reach a
// connection's owner only through a posted task (a PostPermit, given out
// while the I/O threads take posts) or a hand-off.
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "net/concurrency_gate.h"
#include "net/connection.h"
#include "platform/completion_queue.h"
#include "platform/epoll_set.h"
#include "platform/unique_fd.h"

namespace velmora {

class SlotPool;

// Events taken by one wait of an I/O thread.
inline constexpr int kEventsPerWait = 64;

class IoThreads {
public:
    IoThreads() = default;
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // Makes the epoll set, the hand-off queue and its signal, and the state
    // of `threads` threads, and opens the gate with `tokens`; false on failure.
    bool open(int threads, int tokens);
    // Once the threads ended: closes the epoll set and the signal.
    void close();

    // The body of one I/O thread: waits, claims events and serves them,
    // until the set is woken for stop.
    void run(const EngineEvents& events, SlotPool& pool);
    // The body of the stall monitor: ends with endMonitor().
    void monitor();

    // Stop: the monitor ends; then every waiting thread wakes and ends.
    void endMonitor();
    void wakeAll();

    // Posting: from start (once the slots exist) until the I/O threads
    // ended. fn(permit) runs with posts held open; false without running
    // it when none are taken.
    template <class Fn>
    bool withPermit(Fn&& fn) {
        std::lock_guard<std::mutex> hold(postLock_);
        if (!takesPosts_) return false;
        return fn(PostPermit());
    }
    void takePosts(bool take) {
        std::lock_guard<std::mutex> hold(postLock_);
        takesPosts_ = take;
    }

    // Watching a connection's socket: reads always, writability while its
    // output had to queue. Edge-triggered: the owner reads and writes until
    // the socket has nothing more / takes nothing more.
    bool watch(int fd, bool writable, uint32_t serial, int slot);
    bool rewatch(int fd, bool writable, uint32_t serial, int slot);
    // Hands an event of the connection (serial, slot) to whichever I/O
    // thread looks next (flags 0: tasks only).
    void handOff(uint32_t serial, int slot, uint32_t flags);
    // Called by the thread serving a connection that keeps it busy (a
    // flood): the events it took but has not served go to the others.
    static void handOffPendingEvents();

private:
    // One thread's batch and serving state, shared with the monitor: the
    // thread claims events one by one from `next`; the monitor may claim
    // every unserved one at once and hand them to the others.
    struct ThreadState {
        // Held by the thread while it starts a new batch and by the monitor
        // while it copies unserved events out.
        std::mutex batchLock;
        epoll_event events[kEventsPerWait];  // written by the thread's wait; see batchLock
        std::atomic<int> next{0};            // the first unclaimed event
        std::atomic<int> count{0};           // events of the current batch
        // kServing while the thread serves one event; kLent too once the
        // monitor gave its gate token away because it was stuck.
        std::atomic<uint32_t> serving{0};
        std::atomic<uint64_t> eventNumber{0};  // bumped by the thread per event served
    };
    static constexpr uint32_t kServing = 1;
    static constexpr uint32_t kLent = 2;
    // busy_: the count of serving threads in the low bits, and two marks.
    static constexpr uint32_t kMonitorEnd = 1u << 30;     // stop began: the monitor ends
    static constexpr uint32_t kMonitorParked = 1u << 29;  // the monitor waits for a thread to serve
    static constexpr uint32_t kBusyCount = kMonitorParked - 1;
    // The event data that marks the hand-off signal in the epoll set.
    static constexpr uint64_t kHandoffData = ~uint64_t{0} - 1;

    void dispatch(const EngineEvents& events, SlotPool& pool, uint64_t data, uint32_t flags);
    void serveHandedOff(const EngineEvents& events, SlotPool& pool);
    bool handOffBatch(ThreadState& state);
    void raiseSignal();

    EpollSet epoll_;
    // Events a thread took but cannot serve soon go to the others through
    // this queue; the eventfd, level-triggered in the set, is readable
    // while it may hold some.
    std::unique_ptr<CompletionQueue> handoff_;
    UniqueFd handoffSignal_;
    ConcurrencyGate gate_;
    // One per thread, made by open before the threads start; each thread
    // claims one with statesTaken_.
    std::vector<std::unique_ptr<ThreadState>> states_;
    std::atomic<int> statesTaken_{0};
    // Threads serving events, plus kMonitorEnd once stop began and
    // kMonitorParked while the monitor waits for a thread to serve.
    std::atomic<uint32_t> busy_{0};
    // The monitor's pause between looks; ended by endMonitor.
    std::mutex monitorLock_;
    std::condition_variable monitorWake_;
    bool monitorEnds_ = false;  // guarded by monitorLock_

    std::mutex postLock_;
    bool takesPosts_ = false;  // guarded by postLock_
};

}  // namespace velmora
