#include "net/engine_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace velmora {

namespace {
std::atomic<EngineClock> clockOverride{nullptr};
}  // namespace

void setEngineClock(EngineClock clock) { clockOverride.store(clock); }

int64_t engineNow() {
    EngineClock c = clockOverride.load(std::memory_order_relaxed);
    return c ? c() : monotonicSeconds();
}

}  // namespace velmora
