// Faults: a peer that resets while output is queued for it, and many
// short connections that must leave no descriptor and no slot behind.
#include <gtest/gtest.h>

#include "net/engine_probe.h"
#include "net/tests/engine_fixture.h"
#include "platform/tcp_socket.h"

namespace velmora::testing {
namespace {

TEST(TcpServerFaults, PeerResetWithOutputQueuedFreesTheSlotAndTheQueue) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port(), 4096);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];

    ASSERT_FALSE(sendUntilQueued(running.server(), accept.slot, accept.socket).empty());
    // Take a little, then reset the connection while most is still queued.
    EXPECT_EQ(readExactly(client.get(), 100000).size(), 100000u);
    resetClose(client);
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    EXPECT_EQ(running.log().of(EventKind::Close)[0].slot, accept.slot);
    EXPECT_EQ(running.server().queuedOutput(accept.slot), 0);
    EXPECT_EQ(running.server().send(accept.slot, accept.socket, "late"), 0);
    EXPECT_TRUE(running.log().of(EventKind::Drain).empty());

    // The engine lives on: the next client is served normally.
    UniqueFd next = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 2));
    const Event again = running.log().of(EventKind::Accept)[1];
    EXPECT_EQ(running.server().send(again.slot, again.socket, "ok"), 1);
    EXPECT_EQ(readExactly(next.get(), 2), "ok");
}

TEST(TcpServerFaults, ManyConnectCloseCyclesLeaveNoDescriptorOrSlotBehind) {
    RunningServer running;  // 10 slots: every slot is reused many times
    ASSERT_TRUE(running.started());
    const int number = running.server().serverNumber();
    ASSERT_TRUE(waitForCompletedSweeps(number, 1, std::chrono::seconds(15)));
    const int descriptorsBefore = openDescriptorCount();

    constexpr int kCycles = 2000;
    for (int i = 0; i < kCycles; ++i) {
        UniqueFd client = connectClient(running.port());
        ASSERT_TRUE(client.valid()) << i;
        if (i % 3 == 0) writeAll(client.get(), "x");  // some carry a byte
        if (i % 7 == 0) resetClose(client);           // some end with a reset
    }
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, kCycles, std::chrono::seconds(60)));
    EXPECT_EQ(running.log().of(EventKind::Accept).size(), static_cast<size_t>(kCycles));
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);

    const int64_t sweeps = completedSweeps(number);
    ASSERT_TRUE(waitForCompletedSweeps(number, sweeps + 2, std::chrono::seconds(15)));
    EXPECT_EQ(running.server().connectedSlotCount(), 0);
    EXPECT_EQ(running.server().idleSlotCount(), 10);
}

}  // namespace
}  // namespace velmora::testing
