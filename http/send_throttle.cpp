#include "http/send_throttle.h"

#include <thread>

#include "platform/clock.h"

namespace velmora {

int64_t SendThrottle::readyAt(int64_t nowMs) {
    if (rate_ < 1 || windowBytes_ <= rate_) return 0;
    // Every pause lasts at least one step; the window renews once more than
    // a second has passed since it began.
    if (paused_ && nowMs - windowStart_ > 1000) {
        windowStart_ = nowMs;
        windowBytes_ = 0;
        paused_ = false;
        return 0;
    }
    paused_ = true;
    const int64_t renewal = windowStart_ + 1001;
    return nowMs + pauseMs_ > renewal ? nowMs + pauseMs_ : renewal;
}

void SendThrottle::waitForRoom() {
    for (int64_t at = readyAt(monotonicMillis()); at != 0; at = readyAt(monotonicMillis())) {
        const int64_t wait = at - monotonicMillis();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

}  // namespace velmora
