// The sweep: idle time-outs on the engine's clock (stepped by the test),
// onTimeout keeping a connection, and the two counters.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "net/engine_clock.h"
#include "net/engine_probe.h"
#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

// The engine reads its time from this atomic while the test thread steps it; the tests count it in
// seconds, so 1005 against a start of 1000 is five seconds idle.
std::atomic<int64_t> fakeNow{1000};
int64_t fakeClock() { return fakeNow.load(); }

// Waits (bounded) until `count` more sweeps than now have completed.
bool waitForSweeps(int serverNumber, int count) {
    // Counting from completedSweeps() taken now means a sweep already finished before the call
    // never satisfies the wait.
    return waitForCompletedSweeps(serverNumber, completedSweeps(serverNumber) + count, std::chrono::seconds(15));
}

class SweepTest : public ::testing::Test {
protected:
    // The clock is reset before it is installed, so a time stepped by an earlier test never
    // reaches a server started by this one.
    void SetUp() override {
        fakeNow = 1000;
        setEngineClock(&fakeClock);
    }
    void TearDown() override { setEngineClock(nullptr); }
};

TEST_F(SweepTest, IdleForTimeoutSurvivesOneSecondMoreIsClosed) {
    RunningServer::Options options;
    options.defaultTimeout = 5;
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const int number = running.server().serverNumber();

    fakeNow = 1005;  // idle exactly 5 seconds
    // Two sweeps, not one: a sweep already running when the clock moved may have read 1000, so
    // only the second is sure to have seen 1005.
    ASSERT_TRUE(waitForSweeps(number, 2));
    EXPECT_TRUE(running.log().of(EventKind::Timeout).empty());
    EXPECT_TRUE(running.log().of(EventKind::Close).empty());
    const Event accept = running.log().of(EventKind::Accept)[0];
    // At exactly the limit the remaining time is zero and the connection stays. Slot 1 is used
    // directly because the first connection after a start gets slot 1.
    EXPECT_EQ(running.server().remainingTime(1, accept.socket), 0);

    // 1006 - 1000 = 6 seconds idle, one past the time-out of 5, so the next sweep fires onTimeout
    // and closes.
    fakeNow = 1006;
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    const auto events = running.log().snapshot();
    ASSERT_EQ(running.log().of(EventKind::Timeout).size(), 1u);
    // onTimeout comes before the close it announces.
    size_t timeoutAt = 0, closeAt = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == EventKind::Timeout) timeoutAt = i;
        if (events[i].kind == EventKind::Close) closeAt = i;
    }
    EXPECT_LT(timeoutAt, closeAt);
    EXPECT_EQ(events[timeoutAt].slot, 1);
    EXPECT_EQ(events[timeoutAt].eventTag, 77);
    EXPECT_TRUE(waitForEof(client.get()));
}

// A request must arrive whole within the time-out counted from its first
// byte: a peer trickling bytes is closed although it never looks idle; the
// same trickle between requests (Waiting) is plain activity.
TEST_F(SweepTest, RequestStillArrivingAfterTheTimeoutIsClosed) {
    RunningServer::Options options;
    options.defaultTimeout = 5;
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd reading = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    UniqueFd waiting = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 2));
    const Event readingAccept = running.log().of(EventKind::Accept)[0];
    const int number = running.server().serverNumber();
    ASSERT_EQ(running.server().setConnectionPhase(readingAccept.slot, readingAccept.socket,
                                                  ConnectionPhase::ReadingRequest),
              1);

    // One byte a second from both: each stays active.
    size_t receives = 0;
    for (int second = 1; second <= 6; ++second) {
        // Each step moves the clock one second and sends one byte from each client, so neither
        // ever looks idle.
        fakeNow = 1000 + second;
        ASSERT_TRUE(writeAll(reading.get(), "h"));
        ASSERT_TRUE(writeAll(waiting.get(), "h"));
        receives += 2;
        ASSERT_TRUE(running.log().waitFor(EventKind::Receive, receives));
        // A sweep is awaited at every step so each clock value is checked before the next one is
        // set. Through second 5 the reading connection is still within its limit.
        ASSERT_TRUE(waitForSweeps(number, 1));
        if (second <= 5) {
            EXPECT_TRUE(running.log().of(EventKind::Close).empty()) << second;
        }
    }
    // Six seconds into its request: closed. The other one stays.
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    EXPECT_EQ(running.log().of(EventKind::Close)[0].slot, readingAccept.slot);
    EXPECT_TRUE(waitForEof(reading.get()));
    // Two more sweeps show that the Waiting client, which trickled the same bytes, is still not
    // closed.
    ASSERT_TRUE(waitForSweeps(number, 2));
    EXPECT_EQ(running.log().of(EventKind::Close).size(), 1u);
}

TEST_F(SweepTest, TimeoutHandlerCanKeepTheConnection) {
    struct Keeper {
        const char* what;
        std::function<void(TcpServer&, int slot, int socket)> onTimeout;
        int remainingAfter;
    };
    const Keeper keepers[] = {
        {"touch", [](TcpServer& server, int slot, int socket) { server.touch(slot, socket); }, 5},
        {"longer time-out",
         [](TcpServer& server, int slot, int socket) { server.setConnectionTimeout(slot, socket, 60); }, 50},
    };
    for (const Keeper& keeper : keepers) {
        // The fixture's SetUp runs once per test, not once per case, so the second case needs the
        // clock put back here.
        fakeNow = 1000;
        RunningServer::Options options;
        options.defaultTimeout = 5;
        options.onTimeoutExtra = keeper.onTimeout;
        RunningServer running(options);
        ASSERT_TRUE(running.started()) << keeper.what;
        UniqueFd client = connectClient(running.port());
        ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1)) << keeper.what;

        // Ten seconds idle against a time-out of 5: the next sweep calls onTimeout, and the
        // keeper's action must stop the close.
        fakeNow = 1010;
        ASSERT_TRUE(running.log().waitFor(EventKind::Timeout, 1)) << keeper.what;
        // The extra sweeps show the kept connection gets no second onTimeout and no close
        // afterwards.
        ASSERT_TRUE(waitForSweeps(running.server().serverNumber(), 2)) << keeper.what;
        EXPECT_EQ(running.log().of(EventKind::Timeout).size(), 1u) << keeper.what;
        EXPECT_TRUE(running.log().of(EventKind::Close).empty()) << keeper.what;
        // With a zero wait, nothing readable means no EOF has reached the client, so its socket is
        // still open.
        EXPECT_FALSE(readableWithin(client.get(), milliseconds(0))) << keeper.what;
        const int socket = running.log().of(EventKind::Accept)[0].socket;
        // touch restarts the idle count at 1010, so 1010 + 5 - 1010 = 5 remains. The 60-second
        // time-out counts from the last activity at 1000: 1000 + 60 - 1010 = 50.
        EXPECT_EQ(running.server().remainingTime(1, socket), keeper.remainingAfter) << keeper.what;
    }
}

TEST_F(SweepTest, CountersAfterFullSweepMatchLiveAndFreeSlots) {
    RunningServer::Options options;
    options.connectionLimit = 20;
    options.checkInterval = 3;  // several pauses per sweep
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(connectClient(running.port()));
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 4));
    const int number = running.server().serverNumber();
    // The counters are read only after whole sweeps, since the test waits for sweeps to finish
    // before it checks them.
    ASSERT_TRUE(waitForSweeps(number, 2));
    EXPECT_EQ(running.server().connectedSlotCount(), 4);
    // 20 slots minus 4 connected leaves 16 idle.
    EXPECT_EQ(running.server().idleSlotCount(), 16);

    clients[0].reset();
    clients[1].reset();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 2));
    ASSERT_TRUE(waitForSweeps(number, 2));
    EXPECT_EQ(running.server().connectedSlotCount(), 2);
    // After two closes, 20 - 2 = 18 slots are idle.
    EXPECT_EQ(running.server().idleSlotCount(), 18);
}

}  // namespace
}  // namespace velmora::testing
