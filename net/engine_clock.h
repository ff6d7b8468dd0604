#pragma once
// The engine's idle clock: monotonic whole seconds. Tests may replace it to
// step time deterministically; nullptr restores the real clock.
#include <cstdint>

namespace velmora {

using EngineClock = int64_t (*)();
void setEngineClock(EngineClock clock);
int64_t engineNow();

// Monotonic nanoseconds, to order events finer than engineNow (not replaceable).
int64_t steadyNanoseconds();

}  // namespace velmora
