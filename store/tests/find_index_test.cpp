// find answers from an index once a column has been searched repeatedly; the
// index must never outlive a change to the table. Random edits interleaved
// with finds are checked against a plain scan through the public accessors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/mem_database.h"

namespace velmora {
namespace {

// The first record whose cell equals value, read through goTo/getValue.
int32_t scanFor(MemDatabase& db, const Bytes& value, int32_t column) {
    const int32_t saved = db.currentRecord();
    int32_t found = 0;
    for (int32_t r = 1; r <= db.recordCount() && found == 0; ++r) {
        db.goTo(r);
        if (db.getValue(column) == value) found = r;
    }
    db.goTo(saved);
    return found;
}

TEST(FindIndex, AgreesWithAScanThroughEveryKindOfEdit) {
    MemDatabase db;
    ASSERT_TRUE(db.create({{"ID", 1}, {"name", 2}, {"flag", 3}}));
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    // A small pool gives many duplicates; "" matches blank records.
    auto name = [&] {
        const int n = pick(7);
        return n == 6 ? std::string() : "p" + std::to_string(n);
    };

    for (int step = 0; step < 20000; ++step) {
        switch (pick(10)) {
        case 0:
            db.addRecord({"x", name(), "1"});
            break;
        case 1:
            if (db.recordCount() > 0) {
                db.goTo(1 + pick(db.recordCount()));
                db.setValue(2, name());
            }
            break;
        case 2:
            if (db.recordCount() > 0) {
                db.goTo(1 + pick(db.recordCount()));
                db.deleteRecord();
            }
            break;
        case 3:
            if (db.recordCount() > 0) {
                db.goTo(1 + pick(db.recordCount()));
                db.setRecord({"y", name()});
            }
            break;
        case 4: {
            MemDatabase copy = db;  // a copy answers from its own cells
            const Bytes v = name();
            ASSERT_EQ(copy.find(v, 2) ? copy.currentRecord() : 0, scanFor(db, v, 2));
            break;
        }
        case 5:
            db.appendBlank();
            break;
        default: {
            const int32_t column = pick(4) == 0 ? 3 : 2;  // switching columns drops the index
            const Bytes v = column == 2 ? name() : Bytes("1");
            const int32_t expected = scanFor(db, v, column);
            const bool found = db.find(v, column);
            ASSERT_EQ(found, expected != 0) << "step " << step;
            if (found) {
                ASSERT_EQ(db.currentRecord(), expected) << "step " << step;
            }
        }
        }
    }
}

TEST(FindIndex, OpenCloseAndStashReplaceTheIndexedCells) {
    MemDatabase db;
    ASSERT_TRUE(db.create({{"name", 1}}));
    for (int i = 0; i < 5; ++i) db.addRecord({"a" + std::to_string(i)});
    ASSERT_TRUE(db.stash());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.find("a3", 1));  // indexed now
    db.goTo(4);
    ASSERT_TRUE(db.deleteRecord());
    EXPECT_FALSE(db.find("a3", 1));
    ASSERT_TRUE(db.restoreStash());
    ASSERT_TRUE(db.find("a3", 1));
    EXPECT_EQ(db.currentRecord(), 4);
    db.close();
    EXPECT_FALSE(db.find("a3", 1));
}

}  // namespace
}  // namespace velmora
