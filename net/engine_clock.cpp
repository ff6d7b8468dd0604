#include "net/engine_clock.h"

#include <time.h>

#include <atomic>

namespace velmora {

namespace {
std::atomic<EngineClock> clockOverride{nullptr};
}  // namespace

void setEngineClock(EngineClock clock) { clockOverride.store(clock); }

// Whole seconds need no more than the coarse clock, which every delivery
// and send reads and which costs a fraction of the precise one.
int64_t engineNow() {
    EngineClock c = clockOverride.load(std::memory_order_relaxed);
    if (c) return c();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

int64_t steadyNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace velmora
