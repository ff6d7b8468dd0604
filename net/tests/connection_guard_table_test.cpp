// ConnectionGuardTable: sized once, uploads collected in pieces, busy flags.
#include <gtest/gtest.h>

#include "net/connection_guard_table.h"

namespace velmora {
namespace {

// Each table takes one size: a negative size is refused and leaves it at 0, and once 100 is
// accepted a second init is refused and the size stays 100.
TEST(ConnectionGuardTable, InitSucceedsOnceAndRefusesNegativeSizes) {
    ConnectionGuardTable table;
    EXPECT_EQ(table.init(-1), 0);
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.init(100), 1);
    EXPECT_EQ(table.init(200), 0);
    EXPECT_EQ(table.size(), 100);
}

TEST(ConnectionGuardTable, UploadCollectedInPiecesInArrivalOrder) {
    ConnectionGuardTable table;
    ASSERT_EQ(table.init(10), 1);
    // b is built with an explicit length of 3 so that it carries a zero byte, which checks that
    // collected pieces are kept as whole bytes and not cut at the NUL.
    Bytes a = "A-part", b = std::string("B\0b", 3), c = "C";
    // Mode 0 stores a piece and mode 1 appends one. Mode 2 takes the collected bytes: it puts them
    // in front of the caller's data, so "A-part" and "B\0b" end up before "C", and it answers 0.
    EXPECT_EQ(table.applyBuffer(4, 0, a), 1);
    EXPECT_EQ(table.applyBuffer(4, 1, b), 1);
    EXPECT_EQ(table.applyBuffer(4, 2, c), 0);
    EXPECT_EQ(c, "A-part" + std::string("B\0b", 3) + "C");

    // The slot's buffer is empty for the next upload: take returns the
    // caller's data unchanged.
    Bytes alone = "only";
    EXPECT_EQ(table.applyBuffer(4, 2, alone), 0);
    EXPECT_EQ(alone, "only");

    // Storing replaces; other slots are untouched.
    Bytes x = "x", y = "y", z = "";
    // The second store replaces "x", so taking into the empty z gives just "y".
    table.applyBuffer(5, 0, x);
    table.applyBuffer(5, 0, y);
    EXPECT_EQ(table.applyBuffer(5, 2, z), 0);
    EXPECT_EQ(z, "y");

    Bytes unchanged = "keep";
    // Mode 3 answers 0 and leaves the caller's bytes as they were.
    EXPECT_EQ(table.applyBuffer(4, 3, unchanged), 0);
    EXPECT_EQ(unchanged, "keep");
    Bytes probe;
    table.applyBuffer(4, 2, probe);
    EXPECT_EQ(probe, "");
}

TEST(ConnectionGuardTable, ReleaseDropsAnUnfinishedUploadOfItsSlotOnly) {
    ConnectionGuardTable table;
    ASSERT_EQ(table.init(10), 1);
    // A 1 MiB piece on slot 2 next to a small one on slot 3. Release answers 1 only for slots
    // 1..size, so slot 0 and slot 11 get 0 with a size of 10.
    Bytes big(1 << 20, 'u'), other = "other";
    table.applyBuffer(2, 0, big);
    table.applyBuffer(3, 0, other);
    EXPECT_EQ(table.releaseBuffer(2), 1);
    EXPECT_EQ(table.bufferSize(2), 0u);
    EXPECT_EQ(table.bufferSize(3), 5u);
    EXPECT_EQ(table.releaseBuffer(0), 0);
    EXPECT_EQ(table.releaseBuffer(11), 0);
    Bytes next = "next";
    EXPECT_EQ(table.applyBuffer(2, 2, next), 0);
    EXPECT_EQ(next, "next");
}

TEST(ConnectionGuardTable, BusyFlagsPerSlot) {
    ConnectionGuardTable table;
    ASSERT_EQ(table.init(3), 1);
    for (int slot = 1; slot <= 3; ++slot) EXPECT_EQ(table.isBusy(slot), 0);
    // Flags start clear on every slot, and marking one slot leaves its neighbours clear.
    table.markBusy(2);
    EXPECT_EQ(table.isBusy(2), 1);
    EXPECT_EQ(table.isBusy(1), 0);
    table.clearBusy(2);
    EXPECT_EQ(table.isBusy(2), 0);
    // Outside the table: refused, no crash.
    table.markBusy(4);
    EXPECT_EQ(table.isBusy(4), 0);
    Bytes d = "d";
    EXPECT_EQ(table.applyBuffer(0, 0, d), 0);
}

}  // namespace
}  // namespace velmora
