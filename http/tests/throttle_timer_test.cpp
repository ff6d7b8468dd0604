// The throttle timer continues each throttled stream when its time comes,
// whatever order the wake-ups were asked in.
#include "http/throttle_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "http/tests/layer_fixture.h"
#include "platform/clock.h"
#include "platform/tests/thread_state.h"

namespace velmora::testing {
namespace {

class ThrottleWakeUps : public LayerTest {
protected:
    // Makes `body` the slot's stream, waiting for its wake-up; its id.
    uint64_t waitingStream(int32_t slot, const std::string& body) {
        auto stream = std::make_unique<ResponseStream>();
        stream->shared = std::make_shared<const std::string>(body);
        stream->remaining = static_cast<int64_t>(body.size());
        stream->pieceSize = body.size();
        stream->id = nextStreamId();
        const uint64_t id = stream->id;
        HttpConnState& c = *rec->connection(slot);
        std::lock_guard<LazyLock> hold(c.lock);
        c.stream = std::move(stream);
        return id;
    }
};

// Two throttled slots: the one whose wake-up was asked for later but is due
// earlier continues at its own time, not behind the one the timer already
// waits for.
TEST_F(ThrottleWakeUps, ALaterWakeUpDueEarlierContinuesFirstAndOnTime) {
    constexpr int32_t kLateSlot = kSlot;
    constexpr int32_t kSoonSlot = kSlot + 1;
    constexpr int32_t kSoonSocket = kSocket + 1;
    constexpr int32_t kWarmSlot = kSlot + 2;
    constexpr int32_t kWarmSocket = kSocket + 2;
    handleAccept(*rec, kSoonSlot, kSoonSocket, 0, "127.0.0.1", 40001);
    handleAccept(*rec, kWarmSlot, kWarmSocket, 0, "127.0.0.1", 40002);
    std::vector<int64_t> sentAt;  // guarded by io.mutex (afterSend runs under it)
    pid_t timerThread = 0;        // likewise
    io.afterSend = [&] {
        sentAt.push_back(monotonicMillis());
        if (timerThread == 0) timerThread = ::gettid();
    };

    // A first wake-up tells which thread the timer runs on.
    wakeStreamAt(monotonicMillis(), *rec, io, kWarmSlot, kWarmSocket, waitingStream(kWarmSlot, "warm"));
    ASSERT_TRUE(io.waitForBytes(4));
    const pid_t timer = [&] {
        std::lock_guard<std::mutex> hold(io.mutex);
        return timerThread;
    }();

    // The later-due wake-up is asked for first, and the timer goes to sleep
    // until it; then the earlier-due one is asked for.
    const int64_t now = monotonicMillis();
    const int64_t lateDue = now + 2000;
    const int64_t soonDue = now + 50;
    wakeStreamAt(lateDue, *rec, io, kLateSlot, kSocket, waitingStream(kLateSlot, "late"));
    ASSERT_TRUE(holdsAWhile([&] { return threadState(timer) == 'S'; }));
    wakeStreamAt(soonDue, *rec, io, kSoonSlot, kSoonSocket, waitingStream(kSoonSlot, "soon"));

    ASSERT_TRUE(io.waitForBytes(12));
    // The timer thread has let go of the connections once their locks are free.
    for (int32_t slot : {kLateSlot, kSoonSlot, kWarmSlot}) std::lock_guard<LazyLock> released(rec->connection(slot)->lock);
    std::lock_guard<std::mutex> hold(io.mutex);
    io.afterSend = nullptr;
    ASSERT_EQ(io.sends.size(), 3u);
    EXPECT_EQ(io.sends[1], "soon");
    EXPECT_EQ(io.sockets[1], kSoonSocket);
    EXPECT_EQ(io.sends[2], "late");
    EXPECT_GE(sentAt[1], soonDue);
    EXPECT_LT(sentAt[1], lateDue) << "the stream due earlier waited for the later wake-up";
    EXPECT_GE(sentAt[2], lateDue);
}

}  // namespace
}  // namespace velmora::testing
