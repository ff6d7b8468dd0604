#include "platform/clock.h"

#include <time.h>

namespace velmora {

int64_t monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

int64_t monotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::tm localNow() {
    time_t now = time(nullptr);
    std::tm out{};
    localtime_r(&now, &out);
    return out;
}

}  // namespace velmora
