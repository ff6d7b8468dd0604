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

// The local zone's rules are state the C library shares between threads:
// mktime reloads them (tzset) and frees the old copy while localtime_r may be
// reading it. glibc serialises that under a lock of its own that
// ThreadSanitizer cannot see, so every look at the local zone in this program
// goes through these two, which share one lock of ours.

// Local calendar time of `seconds` since the epoch; false when it has none.
bool localTimeOf(time_t seconds, std::tm& out);

// mktime: the seconds of a local calendar time (normalising `local`), -1 when none.
time_t localMakeTime(std::tm& local);

}  // namespace velmora
