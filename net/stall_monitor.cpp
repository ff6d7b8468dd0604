// The stall monitor: every few milliseconds it looks at each I/O
// thread. One that has been inside the same event since the last look is
// stuck in a handler (a lock, a disk, a slow callback): the events it took
// with that one go to the other I/O threads, and its gate token is lent to
// a parked thread until the handler returns, so the rest of the server
// keeps its concurrency however many handlers are stuck. Once no I/O
// thread has served anything for about 100 ms the monitor parks until one
// starts: an idle server costs nothing, a busy one no wake-up per batch.
#include <chrono>
#include <vector>

#include "net/server_record.h"

namespace velmora {

namespace {
constexpr std::chrono::milliseconds kLook{5};
// Looks without any I/O thread serving before the monitor parks: under load
// the threads stop serving between every two batches, and waking the
// monitor each time would cost a context switch per batch.
constexpr int kIdleLooksBeforeParking = 50;
}  // namespace

void monitorRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    CompletionQueue* freeSlots;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        freeSlots = server->freeSlots.get();
    }
    if (!freeSlots) return;
    markEngineThread(serverNumber);
    std::vector<uint64_t> seen(server->ioStates.size(), ~uint64_t{0});
    int idleLooks = 0;
    for (;;) {
        const uint32_t busy = server->busyThreads.load(std::memory_order_acquire);
        if (busy & kMonitorEnd) return;
        if ((busy & kBusyCount) == 0) {
            if (++idleLooks >= kIdleLooksBeforeParking) {
                // Parks until an I/O thread starts serving (it clears the
                // mark and wakes the monitor) or stop ends it.
                uint32_t expected = busy;
                if (server->busyThreads.compare_exchange_strong(expected, busy | kMonitorParked,
                                                                std::memory_order_acq_rel))
                    server->busyThreads.wait(busy | kMonitorParked, std::memory_order_acquire);
                server->busyThreads.fetch_and(~kMonitorParked, std::memory_order_acq_rel);
                idleLooks = 0;
                continue;
            }
        } else {
            idleLooks = 0;
        }
        if (freeSlots->waitClosedFor(kLook)) return;
        for (size_t i = 0; i < seen.size(); ++i) {
            IoThreadState& state = *server->ioStates[i];
            const uint64_t event = state.eventNumber.load(std::memory_order_relaxed);
            const uint32_t serving = state.serving.load(std::memory_order_acquire);
            if (serving == kServing && event == seen[i]) {
                handOffBatch(*server, state);
                uint32_t expected = kServing;
                if (state.serving.compare_exchange_strong(expected, kServing | kLent, std::memory_order_acq_rel))
                    server->gate.lend();
            }
            seen[i] = event;
        }
    }
}

}  // namespace velmora
