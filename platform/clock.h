#pragma once
// Clocks. Idle times are measured on the monotonic clock in whole seconds;
// dates shown to people use the local clock.
#include <cstdint>
#include <ctime>

namespace velmora {

// Whole seconds on a monotonic clock (CLOCK_MONOTONIC); only differences mean anything.
int64_t monotonicSeconds();

// Milliseconds on the same monotonic clock ("system up-time").
int64_t monotonicMillis();

// Local calendar time now, to the whole second.
std::tm localNow();

}  // namespace velmora
