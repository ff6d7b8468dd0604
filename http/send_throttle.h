#pragma once
// SendThrottle: holds a sender that sends in pieces to about bytesPerSecond.
// Before each piece, while the bytes counted in the current one-second
// window exceed the rate, the sender pauses, `pause` at a time, until the
// window can be renewed; a rate below 1 means no limit.
//
// Two ways to pause: waitForRoom() sleeps on the calling thread (the packet
// sender, whose caller asked for the slow send), readyAt()/renew() tell a
// sender that must not sleep when to try again (the file and response
// streams, woken by the throttle timer).
#include <chrono>
#include <cstdint>

namespace velmora {

class SendThrottle {
public:
    SendThrottle() = default;
    SendThrottle(int32_t bytesPerSecond, std::chrono::milliseconds pause)
        : rate_(bytesPerSecond), pauseMs_(pause.count()) {}

    // Call before each piece: sleeps until the piece may go.
    void waitForRoom();
    // Call before each piece: 0 when the piece may go at `nowMs` (the window
    // renewed if it was due), else the monotonic ms at which to ask again.
    int64_t readyAt(int64_t nowMs);
    // Counts bytes sent in the current window.
    void count(int64_t bytes) { windowBytes_ += bytes; }

private:
    int32_t rate_ = 0;
    int64_t pauseMs_ = 10;
    int64_t windowStart_ = 0;  // monotonic ms when the window began
    int64_t windowBytes_ = 0;
    bool paused_ = false;      // the sender has paused at least once for this window
};

}  // namespace velmora
