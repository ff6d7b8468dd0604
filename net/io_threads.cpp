// The I/O threads (see io_threads.h): each waits on the server's epoll set
// itself and serves the events it took inline, one connection at a time
// (Connection::serve). A thread that blocks in a handler holds up only its
// own connection: the stall monitor hands the other events it took to the
// other threads and lends its gate token out until it finishes.
#include "net/io_threads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "net/slot_pool.h"

namespace velmora {

namespace {

// The batch of the calling I/O thread (null elsewhere).
struct CurrentBatch {
    IoThreads* threads = nullptr;
    void* state = nullptr;
};
thread_local CurrentBatch currentBatch;

// The epoll data of a connection: its serial and slot.
uint64_t eventData(uint32_t serial, int slot) { return (uint64_t{serial} << 32) | static_cast<uint32_t>(slot); }

uint32_t interest(bool writable) {
    constexpr uint32_t kRead = EPOLLIN | EPOLLRDHUP | EPOLLET;
    return writable ? kRead | EPOLLOUT : kRead;
}

// How often the monitor looks at the threads while some serve. A thread
// that another program's thread pushed off its processor holds the rest
// of its batch until the monitor hands it over, while the other processor
// may have nothing to do: under wrk on two processors, looking every 5 ms
// instead of 2 cost about 7 % of the request rate and a millisecond of p99.
constexpr std::chrono::milliseconds kLook{2};
// Looks without any thread serving before the monitor parks (about 100 ms):
// under load the threads stop serving between every two batches, and
// waking the monitor each time would cost a context switch per batch.
constexpr int kIdleLooksBeforeParking = 50;

}  // namespace

bool IoThreads::open(int threads, int tokens) {
    if (!epoll_.open()) return false;
    handoff_ = std::make_unique<CompletionQueue>();
    handoffSignal_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!handoffSignal_.valid() || !epoll_.add(handoffSignal_.get(), EPOLLIN, kHandoffData)) {
        close();
        return false;
    }
    states_.clear();
    for (int i = 0; i < threads; ++i) states_.push_back(std::make_unique<ThreadState>());
    statesTaken_.store(0, std::memory_order_relaxed);
    busy_.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> hold(monitorLock_);
        monitorEnds_ = false;
    }
    gate_.open(tokens);
    return true;
}

void IoThreads::close() {
    epoll_.close();
    handoffSignal_.reset();
}

void IoThreads::endMonitor() {
    {
        std::lock_guard<std::mutex> hold(monitorLock_);
        monitorEnds_ = true;
    }
    monitorWake_.notify_all();
    busy_.fetch_or(kMonitorEnd, std::memory_order_acq_rel);
    busy_.notify_all();
}

void IoThreads::wakeAll() {
    if (epoll_.isOpen()) epoll_.wakeAll();
    gate_.close();
}

bool IoThreads::watch(int fd, bool writable, uint32_t serial, int slot) {
    return epoll_.add(fd, interest(writable), eventData(serial, slot));
}

bool IoThreads::rewatch(int fd, bool writable, uint32_t serial, int slot) {
    // A modify also reports the socket's readiness anew.
    return epoll_.modify(fd, interest(writable), eventData(serial, slot));
}

void IoThreads::raiseSignal() {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(handoffSignal_.get(), &one, sizeof one);
}

void IoThreads::handOff(uint32_t serial, int slot, uint32_t flags) {
    handoff_->post({flags, static_cast<uintptr_t>(eventData(serial, slot)), nullptr});
    raiseSignal();
}

bool IoThreads::handOffBatch(ThreadState& state) {
    std::lock_guard<std::mutex> hold(state.batchLock);
    const int count = state.count.load(std::memory_order_acquire);
    const int first = state.next.exchange(count, std::memory_order_acq_rel);
    bool any = false;
    for (int i = first; i < count; ++i) {
        const epoll_event& e = state.events[i];
        // The two level-triggered descriptors stay readable for everyone.
        if (e.data.u64 == EpollSet::kWakeData || e.data.u64 == kHandoffData) continue;
        handoff_->post({e.events, static_cast<uintptr_t>(e.data.u64), nullptr});
        any = true;
    }
    if (any) raiseSignal();
    return any;
}

void IoThreads::handOffPendingEvents() {
    const CurrentBatch& batch = currentBatch;
    if (batch.threads) batch.threads->handOffBatch(*static_cast<ThreadState*>(batch.state));
}

void IoThreads::dispatch(const EngineEvents& events, SlotPool& pool, uint64_t data, uint32_t flags) {
    const int slot = static_cast<int>(data & 0xffffffffu);
    const uint32_t serial = static_cast<uint32_t>(data >> 32);
    Connection* conn = pool.at(slot);
    // An event of an earlier connection in this slot is stale.
    if (!conn || conn->serial_.load(std::memory_order_relaxed) != serial) return;
    conn->serve(events, pool, flags);
}

// Serves one handed-off event, leaving the signal raised while more wait.
void IoThreads::serveHandedOff(const EngineEvents& events, SlotPool& pool) {
    uint64_t ignored;
    [[maybe_unused]] auto r = ::read(handoffSignal_.get(), &ignored, sizeof ignored);
    CompletionPacket packet;
    if (!handoff_->tryDequeue(packet)) return;
    if (handoff_->size() > 0) raiseSignal();
    dispatch(events, pool, static_cast<uint64_t>(packet.key), packet.byteCount);
}

void IoThreads::run(const EngineEvents& events, SlotPool& pool) {
    const int index = statesTaken_.fetch_add(1, std::memory_order_relaxed);
    if (index >= static_cast<int>(states_.size())) return;
    ThreadState& state = *states_[static_cast<size_t>(index)];
    if (!gate_.enter()) return;  // the server stops
    currentBatch = {this, &state};
    // Gives the token back whichever way the loop ends.
    struct Exit {
        ConcurrencyGate& gate;
        bool holding = true;
        ~Exit() {
            if (holding) gate.leave();
            currentBatch = {};
        }
    } exit{gate_};
    for (;;) {
        if (!gate_.yield()) {  // stopped; the token went back
            exit.holding = false;
            return;
        }
        {
            // A monitor copying the last batch out finishes first.
            std::lock_guard<std::mutex> hold(state.batchLock);
            state.next.store(0, std::memory_order_relaxed);
            state.count.store(0, std::memory_order_relaxed);
        }
        const int n = epoll_.wait(state.events, kEventsPerWait);
        if (n < 0) return;
        state.count.store(n, std::memory_order_release);
        gate_.beginServing();
        // A parked monitor wakes up when a thread starts serving.
        if (busy_.fetch_add(1, std::memory_order_acq_rel) & kMonitorParked) {
            busy_.fetch_and(~kMonitorParked, std::memory_order_acq_rel);
            busy_.notify_one();
        }
        struct Served {
            ConcurrencyGate& gate;
            std::atomic<uint32_t>& busy;
            ~Served() {
                busy.fetch_sub(1, std::memory_order_acq_rel);
                // Progress is told once a batch: every thread bumping one
                // shared counter per event would pass its cache line back
                // and forth between the processors for every request.
                gate.served();
                gate.endServing();
            }
        } served{gate_, busy_};
        for (;;) {
            const int i = state.next.fetch_add(1, std::memory_order_acq_rel);
            if (i >= n) break;
            const epoll_event event = state.events[i];
            if (event.data.u64 == EpollSet::kWakeData) return;  // the server stops
            state.eventNumber.store(state.eventNumber.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
            state.serving.store(kServing, std::memory_order_release);
            if (event.data.u64 == kHandoffData)
                serveHandedOff(events, pool);
            else
                dispatch(events, pool, event.data.u64, event.events);
            // The monitor lent the token out while this event was stuck.
            if (state.serving.exchange(0, std::memory_order_acq_rel) & kLent) gate_.takeBack();
        }
    }
}

// Every few milliseconds the monitor looks at each thread. One that has been
// inside the same event since the last look is stuck in a handler (a lock,
// a disk, a slow callback): the events it took with that one go to the
// other threads, and its gate token is lent to a parked thread until the
// handler returns. Once no thread has served anything for about 100 ms the
// monitor parks until one starts: an idle server costs nothing.
void IoThreads::monitor() {
    std::vector<uint64_t> seen(states_.size(), ~uint64_t{0});
    int idleLooks = 0;
    for (;;) {
        const uint32_t busy = busy_.load(std::memory_order_acquire);
        if (busy & kMonitorEnd) return;
        if ((busy & kBusyCount) == 0) {
            if (++idleLooks >= kIdleLooksBeforeParking) {
                // Parks until a thread starts serving (it clears the mark and
                // wakes the monitor) or stop ends it.
                uint32_t expected = busy;
                if (busy_.compare_exchange_strong(expected, busy | kMonitorParked, std::memory_order_acq_rel))
                    busy_.wait(busy | kMonitorParked, std::memory_order_acquire);
                busy_.fetch_and(~kMonitorParked, std::memory_order_acq_rel);
                idleLooks = 0;
                continue;
            }
        } else {
            idleLooks = 0;
        }
        {
            std::unique_lock<std::mutex> hold(monitorLock_);
            if (monitorWake_.wait_for(hold, kLook, [this] { return monitorEnds_; })) return;
        }
        for (size_t i = 0; i < seen.size(); ++i) {
            ThreadState& state = *states_[i];
            const uint64_t event = state.eventNumber.load(std::memory_order_relaxed);
            const uint32_t serving = state.serving.load(std::memory_order_acquire);
            if (serving == kServing && event == seen[i]) {
                handOffBatch(state);
                uint32_t expected = kServing;
                if (state.serving.compare_exchange_strong(expected, kServing | kLent, std::memory_order_acq_rel))
                    gate_.lend();
            }
            seen[i] = event;
        }
    }
}

}  // namespace velmora
