// The stall monitor: every couple of milliseconds it looks at each I/O
// thread. One that has been inside the same event since the last look is
// stuck in a handler (a lock, a disk, a slow callback): the events it took
// with that one go to the other I/O threads, and its gate token is lent to
// a parked thread until the handler returns, so the rest of the server
// keeps its concurrency however many handlers are stuck. While no I/O
// thread serves anything the monitor sleeps: an idle server costs nothing.
#include <chrono>
#include <vector>

#include "net/server_record.h"

namespace velmora {

namespace {
constexpr std::chrono::milliseconds kLook{2};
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
    for (;;) {
        const uint32_t busy = server->busyThreads.load(std::memory_order_acquire);
        if (busy & kMonitorEnd) return;
        if (busy == 0) {
            server->busyThreads.wait(0, std::memory_order_acquire);
            continue;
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
