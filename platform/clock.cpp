/*
 * Reads the monotonic clock in seconds or milliseconds and converts between epoch seconds and
 * local calendar time. Every local-zone call holds one mutex, so mktime's reload of the zone never
 * runs beside localtime_r.
 */
#include "platform/clock.h"

#include <time.h>

#include <mutex>

namespace velmora {

int64_t monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int64_t monotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

std::mutex zoneLookups;  // held around every call that reads or reloads the local zone

}  // namespace

std::tm localNow() {
    std::tm out{};
    // If the conversion fails, the zero-initialised tm is returned unchanged.
    localTimeOf(time(nullptr), out);
    return out;
}

bool localTimeOf(time_t seconds, std::tm& out) {
    std::lock_guard<std::mutex> hold(zoneLookups);
    return localtime_r(&seconds, &out) != nullptr;
}

time_t localMakeTime(std::tm& local) {
    std::lock_guard<std::mutex> hold(zoneLookups);
    return mktime(&local);
}

}  // namespace velmora
