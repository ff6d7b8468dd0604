// Slot hand-out: ascending after a start, then in release order; with every
// slot taken a client waits, accepted by the system, until one is released.
#include <gtest/gtest.h>

#include <vector>

#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

// Connects one client and returns the slot its onAccept reported.
int connectAndGetSlot(RunningServer& running, std::vector<UniqueFd>& clients) {
    const size_t before = running.log().of(EventKind::Accept).size();
    clients.push_back(connectClient(running.port()));
    if (!clients.back().valid() || !running.log().waitFor(EventKind::Accept, before + 1)) return -1;
    return running.log().of(EventKind::Accept).back().slot;
}

TEST(TcpServerSlots, AscendingAfterStartThenInReleaseOrder) {
    RunningServer running;  // 10 slots
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int expected = 1; expected <= 5; ++expected)
        ASSERT_EQ(connectAndGetSlot(running, clients), expected);

    clients[2].reset();  // the connection in slot 3 ends
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    EXPECT_EQ(running.log().of(EventKind::Close)[0].slot, 3);

    // Slot 3 comes back only after the slots never used so far.
    for (int expected = 6; expected <= 10; ++expected)
        EXPECT_EQ(connectAndGetSlot(running, clients), expected);
    EXPECT_EQ(connectAndGetSlot(running, clients), 3);
}

TEST(TcpServerSlots, ClientWaitsWithoutSlotUntilOneIsReleased) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 10; ++i) ASSERT_GT(connectAndGetSlot(running, clients), 0);

    // The system accepts the eleventh client, but it gets no slot, no
    // onAccept and none of its bytes are read.
    UniqueFd waiting = connectClient(running.port());
    ASSERT_TRUE(waiting.valid());
    ASSERT_TRUE(writeAll(waiting.get(), "early"));
    EXPECT_FALSE(running.log().waitFor(EventKind::Accept, 11, milliseconds(300)));
    EXPECT_TRUE(running.log().of(EventKind::Receive).empty());

    clients[6].reset();  // slot 7 is released
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 11));
    EXPECT_EQ(running.log().of(EventKind::Accept).back().slot, 7);
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, 1));
    const Event received = running.log().of(EventKind::Receive)[0];
    EXPECT_EQ(received.slot, 7);
    EXPECT_EQ(received.bytes, "early");
}

TEST(TcpServerSlots, StaleConnectionIdDoesNotReachNewerConnection) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    ASSERT_EQ(connectAndGetSlot(running, clients), 1);
    const Event old = running.log().of(EventKind::Accept)[0];
    clients[0].reset();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));

    // The next connection is likely to get the same descriptor number.
    ASSERT_EQ(connectAndGetSlot(running, clients), 2);
    const Event fresh = running.log().of(EventKind::Accept)[1];

    EXPECT_EQ(running.server().send(old.slot, old.socket, "stale"), 0);
    EXPECT_EQ(running.server().closeConnection(old.slot), 1);  // slot 1 holds nothing now
    EXPECT_FALSE(readableWithin(clients[1].get(), milliseconds(100)));
    EXPECT_EQ(running.server().send(fresh.slot, fresh.socket, "fresh"), 1);
    EXPECT_EQ(readExactly(clients[1].get(), 5), "fresh");
}

}  // namespace
}  // namespace velmora::testing
