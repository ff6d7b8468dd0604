#include "http/send_throttle.h"

#include <thread>

#include "platform/clock.h"

namespace velmora {

void SendThrottle::waitForRoom() {
    if (rate_ < 1) return;
    while (windowBytes_ > rate_) {
        std::this_thread::sleep_for(pause_);
        const int64_t now = monotonicMillis();
        if (now - windowStart_ > 1000) {
            windowStart_ = now;
            windowBytes_ = 0;
        }
    }
}

}  // namespace velmora
