#pragma once
// SendThrottle: holds a sender that sends in pieces to about bytesPerSecond.
// Before each piece it pauses, `pause` at a time, while the bytes counted in
// the current one-second window exceed the rate; a rate below 1 means no
// limit. The pauses are the senders' own fixed pauses, not synchronisation.
#include <chrono>
#include <cstdint>

namespace velmora {

class SendThrottle {
public:
    SendThrottle(int32_t bytesPerSecond, std::chrono::milliseconds pause) : rate_(bytesPerSecond), pause_(pause) {}

    // Call before each piece.
    void waitForRoom();
    // Counts bytes sent in the current window.
    void count(int64_t bytes) { windowBytes_ += bytes; }

private:
    int32_t rate_;
    std::chrono::milliseconds pause_;
    int64_t windowStart_ = 0;  // monotonic ms when the window began
    int64_t windowBytes_ = 0;
};

}  // namespace velmora
