// MemDatabase's table operations: records, the current record, lookups, the
// field-name index, renaming, deletion, the stash and lastError.
#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "store/field_name_index.h"
#include "store/mem_database.h"
#include "store/store_error.h"
#include "store_fixture.h"

namespace velmora {
namespace {

using testing::projectFields;

// The project table with records named after `names`, IDs "1", "2", ...
MemDatabase projectTable(std::vector<Text> names) {
    // Builds the shared fixture table. It uses EXPECT rather than ASSERT because gtest's ASSERT
    // macros can only be used in functions returning void, and this helper returns the table.
    MemDatabase db;
    EXPECT_TRUE(db.create(projectFields()));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(db.addRecord({std::to_string(i + 1), names[i], "1", "v" + std::to_string(i + 1)}));
    return db;
}

// Reads column 2 of every record by stepping with skip from record 1. The loop is bounded by
// recordCount, not isEof. It leaves the current record at recordCount + 1, so callers that need a
// position must goTo afterwards.
std::vector<Text> namesInOrder(MemDatabase& db) {
    std::vector<Text> names;
    db.goFirst();
    for (int32_t i = 1; i <= db.recordCount(); ++i) {
        names.push_back(db.getValue(2));
        db.skip();
    }
    return names;
}

TEST(MemDatabaseRecords, FreshTableAndBlankRecord) {
    MemDatabase db;
    EXPECT_FALSE(db.isCreated());
    // Before create, appendBlank has no table to extend and reports kErrNotCreated. An empty field
    // list is also refused, with kErrNoSuchField.
    EXPECT_FALSE(db.appendBlank());
    EXPECT_EQ(db.errorCode(), kErrNotCreated);
    EXPECT_FALSE(db.create({}));
    EXPECT_EQ(db.errorCode(), kErrNoSuchField);

    ASSERT_TRUE(db.create(projectFields()));
    EXPECT_EQ(db.fieldCount(), 6);
    EXPECT_EQ(db.recordCount(), 0);
    // An empty table still reports record 1 as current. That is one past the last record, so
    // reading it fails with kErrNoFieldOrRecord.
    EXPECT_EQ(db.currentRecord(), 1);
    EXPECT_EQ(db.getValue(1), "");
    EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    EXPECT_EQ(db.fieldName(2), utf8ToGbk("项目名称"));
    EXPECT_EQ(db.fieldType(2), 10);

    ASSERT_TRUE(db.appendBlank());
    // A successful call does not reset lastError, so the error from the read above would otherwise
    // still be showing. Clearing it here makes the final check cover only the six reads of the
    // blank record.
    db.clearError();
    EXPECT_EQ(db.recordCount(), 1);
    EXPECT_EQ(db.currentRecord(), 1);
    for (int32_t c = 1; c <= 6; ++c) EXPECT_EQ(db.getValue(c), "") << c;
    EXPECT_EQ(db.errorCode(), 0);
}

TEST(MemDatabaseRecords, ColumnAndRecordBoundsAreError9) {
    MemDatabase db = projectTable({"a", "b"});
    struct Case {
        int32_t record;
        int32_t column;
    };
    // Each bad column and bad record is taken on both sides. Column 0 and 7 bracket the six
    // columns, and record 0 and 3 bracket the two records. Negative values are tried too.
    const Case bad[] = {{1, 0}, {1, 7}, {1, -1}, {0, 1}, {3, 1}, {-1, 2}};
    for (const auto& c : bad) {
        db.goTo(c.record);
        // Cleared before each call because errors persist. Without this, an error left by the
        // previous case would satisfy the expectation.
        db.clearError();
        EXPECT_EQ(db.getValue(c.column), "") << c.record << "," << c.column;
        EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
        db.clearError();
        EXPECT_FALSE(db.setValue(c.column, "x")) << c.record << "," << c.column;
        EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    }
    // Every failed setValue left the cells untouched.
    EXPECT_EQ(namesInOrder(db), (std::vector<Text>{"a", "b"}));
    db.goTo(2);
    // The explicit length keeps the leading NUL in the string, showing that cells store arbitrary
    // bytes.
    ASSERT_TRUE(db.setValue(6, Bytes("\0z", 2)));
    EXPECT_EQ(db.getValue(6), Bytes("\0z", 2));
}

TEST(MemDatabaseRecords, FindComparesBytesAndTakesTheFirstMatch) {
    MemDatabase db = projectTable({"Demo", "other", "demo", "demo"});
    db.goTo(2);
    EXPECT_FALSE(db.find("DEMO", 2));
    EXPECT_EQ(db.errorCode(), kErrRecordNotFound);
    // A failed find leaves the current record where it was. The search is byte-exact: neither a
    // case change nor a trailing space matches.
    EXPECT_EQ(db.currentRecord(), 2);
    EXPECT_FALSE(db.find("demo ", 2));
    EXPECT_EQ(db.currentRecord(), 2);

    // The search starts at record 1, not at the current record. From record 2 it finds "demo" at
    // 3, skipping "Demo" at 1. Later it finds "" at record 1 while standing on record 4.
    ASSERT_TRUE(db.find("demo", 2));
    EXPECT_EQ(db.currentRecord(), 3);
    ASSERT_TRUE(db.find("4", 1));
    EXPECT_EQ(db.currentRecord(), 4);
    ASSERT_TRUE(db.find("", 5));  // an empty value matches the first empty cell
    EXPECT_EQ(db.currentRecord(), 1);
    ASSERT_TRUE(db.findByName("v2", utf8ToGbk("最新版本号")));
    EXPECT_EQ(db.currentRecord(), 2);

    for (int32_t column : {0, 7}) {
        EXPECT_FALSE(db.find("demo", column));
        // An out-of-range column in find reports kErrNoSuchField, unlike getValue and setValue,
        // which report kErrNoFieldOrRecord.
        EXPECT_EQ(db.errorCode(), kErrNoSuchField);
    }
    EXPECT_EQ(db.currentRecord(), 2);
}

TEST(MemDatabaseRecords, CurrentRecordMovesFreely) {
    MemDatabase db = projectTable({"a", "b"});
    db.goFirst();
    // skip moves by its argument with no clamping. From record 1, skip(2) lands on 3, the
    // end-of-file position of a two-record table.
    db.skip(2);
    EXPECT_EQ(db.currentRecord(), 3);
    EXPECT_TRUE(db.isEof());
    EXPECT_EQ(db.getValue(1), "");
    EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    // 3 - 3 gives record 0, the before-first position.
    db.skip(-3);
    EXPECT_EQ(db.currentRecord(), 0);
    EXPECT_TRUE(db.isBof());
    // goLast returns the record it moved to.
    EXPECT_EQ(db.goLast(), 2);
    EXPECT_FALSE(db.isBof());
    EXPECT_FALSE(db.isEof());
    db.goTo(INT32_MAX);
    db.skip();  // wraps instead of overflowing
    EXPECT_EQ(db.currentRecord(), INT32_MIN);
    // Only records 1 through recordCount are valid.
    EXPECT_TRUE(db.isValidRecord(2));
    EXPECT_FALSE(db.isValidRecord(3));
}

TEST(MemDatabaseRecords, SetRecordAndAddRecord) {
    MemDatabase db = projectTable({"a"});
    // Extra values are ignored; columns past a short list keep their cells.
    ASSERT_TRUE(db.setRecord({"9", "z", "0", "1", "2", "3", "ignored"}));
    // A one-value list changes only column 1. Column 6 keeps the "3" from the previous call.
    ASSERT_TRUE(db.setRecord({"8"}));
    EXPECT_EQ(db.getValue(1), "8");
    EXPECT_EQ(db.getValue(6), "3");

    db.clearError();
    // An empty value list is refused with kErrNoRecordData, yet the table still grows from 1 to 2
    // records.
    EXPECT_FALSE(db.addRecord({}));
    EXPECT_EQ(db.errorCode(), kErrNoRecordData);
    EXPECT_EQ(db.recordCount(), 2);  // the blank record stays
    EXPECT_EQ(db.getValue(2), "");

    db.goTo(0);
    // Outside the records, setRecord reports kErrNoRecordData rather than a bounds error.
    EXPECT_FALSE(db.setRecord({"x"}));
    EXPECT_EQ(db.errorCode(), kErrNoRecordData);
}

TEST(MemDatabaseRecords, DeleteRecordClosesUpNumbers) {
    MemDatabase db = projectTable({"a", "b", "c"});
    db.goTo(2);
    ASSERT_TRUE(db.deleteRecord());
    EXPECT_EQ(db.recordCount(), 2);
    // Deleting renumbers the later records. The current number stays 2, which now holds the former
    // record 3, "c".
    EXPECT_EQ(db.currentRecord(), 2);
    EXPECT_EQ(db.getValue(2), "c");
    EXPECT_EQ(namesInOrder(db), (std::vector<Text>{"a", "c"}));

    db.goTo(2);
    ASSERT_TRUE(db.deleteRecord());
    // Deleting the last record leaves the current number one past the new end, so the next delete
    // has no record and fails with kErrNoCurrentRecord.
    EXPECT_EQ(db.currentRecord(), 2);
    EXPECT_TRUE(db.isEof());
    EXPECT_FALSE(db.deleteRecord());
    EXPECT_EQ(db.errorCode(), kErrNoCurrentRecord);

    db.goTo(0);
    EXPECT_FALSE(db.deleteRecord());
    EXPECT_EQ(db.errorCode(), kErrNoCurrentRecord);
    EXPECT_EQ(namesInOrder(db), (std::vector<Text>{"a"}));
}

TEST(MemDatabaseRecords, LastErrorOnlyChangesOnFailure) {
    MemDatabase db = projectTable({"a"});
    db.getValue(9);
    EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    EXPECT_FALSE(db.find("zz", 2));
    EXPECT_EQ(db.errorCode(), kErrRecordNotFound);
    db.getValue(9);
    // A successful find leaves the kErrNoFieldOrRecord from the read just before it in place.
    ASSERT_TRUE(db.find("a", 2));
    EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    EXPECT_EQ(db.errorText(), utf8ToGbk("字段或记录不存在。"));
    db.clearError();
    EXPECT_EQ(db.errorCode(), 0);
    EXPECT_EQ(db.errorText(), "");
    EXPECT_EQ(storeErrorText(kErrRecordNotFound), utf8ToGbk("找不到记录。"));
    // Codes outside the known table, such as 15 and -1, have empty text.
    EXPECT_EQ(storeErrorText(15), "");
    EXPECT_EQ(storeErrorText(-1), "");
}

TEST(MemDatabaseRecords, CopiesAreIndependent) {
    MemDatabase a = projectTable({"a"});
    // The copy owns its own cells and record count. Edits and growth in b leave a as it was.
    MemDatabase b = a;
    b.goFirst();
    b.setValue(2, "changed");
    b.appendBlank();
    a.goFirst();
    EXPECT_EQ(a.getValue(2), "a");
    EXPECT_EQ(a.recordCount(), 1);
    EXPECT_EQ(b.recordCount(), 2);
}

// A reader that keeps a value with the stamp may reuse it exactly while the
// stamp stays: every change of a cell takes a new one, reads do not.
TEST(MemDatabaseRecords, ChangeStampMovesWithEveryChangeOnly) {
    MemDatabase db = projectTable({"a", "b"});
    const MemDatabase other = projectTable({"a", "b"});
    // Two tables built the same way get different stamps, so equal content alone never makes
    // stamps match.
    EXPECT_NE(db.changeStamp(), other.changeStamp());
    uint64_t stamp = db.changeStamp();
    // Compares against the stamp from the previous check and then takes the new one. Each call
    // therefore judges only the operations since the previous call.
    auto expectChanged = [&](const char* what, bool changed) {
        EXPECT_EQ(db.changeStamp() != stamp, changed) << what;
        stamp = db.changeStamp();
    };
    db.find("b", 2);
    db.getValue(3);
    db.goFirst();
    expectChanged("reads and moves", false);
    db.setValue(3, "0");
    expectChanged("setValue", true);
    db.addRecord({"3", "c"});
    expectChanged("addRecord", true);
    db.appendBlank();
    expectChanged("appendBlank", true);
    db.goTo(1);
    db.deleteRecord();
    expectChanged("deleteRecord", true);
    db.renameField(utf8ToGbk("项目名称"), "x");
    expectChanged("renameField", true);
    const MemDatabase copy = db;
    // A copy starts with its source's stamp.
    EXPECT_EQ(copy.changeStamp(), db.changeStamp());
}

TEST(FieldNameIndex, ProjectTableSlotBySlot) {
    EXPECT_EQ(fieldNameHash("ID"), 2213u);
    EXPECT_EQ(fieldNameHash(""), 0u);
    // Two of the project names hash negative and are placed by the magnitude;
    // with six slots the unsigned value would happen to give the same slots.
    EXPECT_EQ(fieldNameHash(utf8ToGbk("项目名称")), 1424683301u);
    EXPECT_EQ(fieldNameHash(utf8ToGbk("更新地址")), 1814025050u);
    // "esweiew" wraps to exactly -2^31, whose magnitude is 2^31: slot 3 of 3.
    EXPECT_EQ(fieldNameHash("esweiew"), 2147483648u);
    // Three columns, two of them unnamed, so the three-slot table has room for the name whose hash
    // is -2^31.
    FieldNameIndex lowest;
    lowest.build({"esweiew", "", ""});
    // slotColumn is 1-based in both slot and column.
    EXPECT_EQ(lowest.slotColumn(3), 1);
    EXPECT_EQ(lowest.lookup("esweiew"), 1);
    MemDatabase db;
    ASSERT_TRUE(db.create(projectFields()));
    // Listed in slot order: entry k is what slot k must hold.
    const std::pair<const char*, int32_t> expected[] = {
        {"项目名称", 2}, {"是否更新", 3}, {"更新地址", 5}, {"最新版本号", 4}, {"数据", 6}, {"ID", 1},
    };
    const FieldNameIndex& index = db.nameIndex();
    // The index has one slot per field.
    ASSERT_EQ(index.slotCount(), 6u);
    for (size_t slot = 1; slot <= 6; ++slot) {
        EXPECT_EQ(index.slotName(slot), utf8ToGbk(expected[slot - 1].first)) << slot;
        EXPECT_EQ(index.slotColumn(slot), expected[slot - 1].second) << slot;
    }
    for (const auto& [name, column] : expected) EXPECT_EQ(db.fieldIndex(utf8ToGbk(name)), column) << name;

    db.clearError();
    // Lookup is case-sensitive: "id" misses "ID" and reports kErrNoSuchField.
    EXPECT_EQ(db.fieldIndex("id"), 0);
    EXPECT_EQ(db.errorCode(), kErrNoSuchField);
    EXPECT_EQ(db.fieldTypeByName(utf8ToGbk("项目名称")), 10);
    EXPECT_TRUE(db.hasField("ID"));
    EXPECT_FALSE(db.hasField("nope"));
}

TEST(FieldNameIndex, CollidingNamesTakeTheNextFreeSlotAround) {
    // Hashes: "a" 98, "b" 99, "e" 102, "x" 121, "" 0. With five slots (from
    // 0): "b" -> 4, "a" -> 3, "e" -> 2, "" -> 0, the second "" -> 1.
    FieldNameIndex index;
    index.build({"b", "a", "e", "", ""});
    // Slot s here is slot s - 1 counted from 0. The first "", column 4, sits at its home slot 0,
    // so it is slot 1. The second "", column 5, collides there and moves on to slot 2.
    const std::pair<const char*, int32_t> slots[] = {{"", 4}, {"", 5}, {"e", 3}, {"a", 2}, {"b", 1}};
    for (size_t s = 1; s <= 5; ++s) {
        EXPECT_EQ(index.slotName(s), slots[s - 1].first) << s;
        EXPECT_EQ(index.slotColumn(s), slots[s - 1].second) << s;
    }
    // With four: "a" -> 2, "e" 2 -> 3, "b" 3 -> wraps to 0, "x" -> 1.
    index.build({"a", "e", "b", "x"});
    const std::pair<const char*, int32_t> wrapped[] = {{"b", 3}, {"x", 4}, {"a", 1}, {"e", 2}};
    for (size_t s = 1; s <= 4; ++s) {
        EXPECT_EQ(index.slotName(s), wrapped[s - 1].first) << s;
        EXPECT_EQ(index.slotColumn(s), wrapped[s - 1].second) << s;
    }
    // "b" is found by following the same wrapped probe it was placed by.
    EXPECT_EQ(index.lookup("b"), 3);
    EXPECT_EQ(index.lookup("q"), 0);

    // Many equal names: each still gets its own slot, in column order.
    std::vector<Text> same(20000, "dup");
    // Every name probes from the same home slot. Column k + 1 therefore ends k slots after home,
    // wrapping at 20000. The test checks every 997th column.
    index.build(same);
    const size_t home = fieldNameHash("dup") % same.size();
    for (size_t k = 0; k < same.size(); k += 997)
        EXPECT_EQ(index.slotColumn((home + k) % same.size() + 1), static_cast<int32_t>(k + 1));
    // With duplicates, lookup returns the lowest column.
    EXPECT_EQ(index.lookup("dup"), 1);
}

TEST(FieldNameIndex, ByNameOperationsLeaveTheColumnError) {
    MemDatabase db = projectTable({"a"});
    EXPECT_EQ(db.getValueByName("nope"), "");
    // By-name reads and writes of an unknown name report the column error kErrNoFieldOrRecord. The
    // find and type lookups by name report kErrNoSuchField.
    EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    EXPECT_FALSE(db.setValueByName("nope", "x"));
    EXPECT_EQ(db.errorCode(), kErrNoFieldOrRecord);
    EXPECT_FALSE(db.findByName("a", "nope"));
    EXPECT_EQ(db.errorCode(), kErrNoSuchField);
    EXPECT_EQ(db.fieldTypeByName("nope"), 0);
    EXPECT_EQ(db.errorCode(), kErrNoSuchField);
    // The name resolves to column 5, and the value is written there.
    ASSERT_TRUE(db.setValueByName(utf8ToGbk("更新地址"), "http://u/"));
    EXPECT_EQ(db.getValue(5), "http://u/");

    MemDatabase empty;
    // A table that was never created has no names, so lookups fail with kErrNoSuchField.
    EXPECT_EQ(empty.fieldIndex("ID"), 0);
    EXPECT_EQ(empty.errorCode(), kErrNoSuchField);
}

TEST(FieldNameIndex, RenameFieldKeepsTheSlot) {
    testing::ScratchDir dir;
    MemDatabase db = projectTable({"a"});
    const Text oldName = utf8ToGbk("数据");
    const Text newName = utf8ToGbk("更新文件");
    ASSERT_TRUE(db.renameField(oldName, newName));
    EXPECT_EQ(db.fieldIndex(newName), 6);
    EXPECT_EQ(db.fieldName(6), newName);
    EXPECT_EQ(db.nameIndex().slotName(5), newName);  // the slot "数据" hashed to
    db.clearError();
    // The old name no longer resolves after the rename.
    EXPECT_EQ(db.fieldIndex(oldName), 0);
    EXPECT_EQ(db.errorCode(), kErrNoSuchField);
    // The other five columns still resolve through the rebuilt index.
    for (int32_t c = 1; c <= 5; ++c) EXPECT_EQ(db.fieldIndex(db.fieldName(c)), c);

    ASSERT_TRUE(db.save(dir.file("r.db"), ""));
    MemDatabase loaded;
    // The new name survives a save and open, both in the header and in the index.
    ASSERT_TRUE(loaded.open(dir.file("r.db"), ""));
    EXPECT_EQ(loaded.fieldName(6), newName);
    EXPECT_EQ(loaded.fieldIndex(newName), 6);

    struct Bad {
        const char* name;
        Text from;
        Text to;
    };
    const Bad bad[] = {{"empty new name", "ID", ""}, {"unknown old name", "nope", "x"}};
    for (const auto& b : bad) {
        db.clearError();
        EXPECT_FALSE(db.renameField(b.from, b.to)) << b.name;
        // An empty new name and an unknown old name both report kErrBadFieldName.
        EXPECT_EQ(db.errorCode(), kErrBadFieldName) << b.name;
    }
    // The failed renames left column 1 and its index entry unchanged.
    EXPECT_EQ(db.fieldName(1), "ID");
    EXPECT_EQ(db.fieldIndex("ID"), 1);
}

TEST(MemDatabaseStash, StashRestoreAndSwap) {
    MemDatabase db = projectTable({"a", "b"});
    ASSERT_TRUE(db.stash());
    db.appendBlank();
    db.appendBlank();
    db.goTo(4);
    // Restoring undoes both appended records and resets the current record to 1, although it stood
    // at 4.
    ASSERT_TRUE(db.restoreStash());
    EXPECT_EQ(db.recordCount(), 2);
    EXPECT_EQ(db.currentRecord(), 1);
    EXPECT_EQ(namesInOrder(db), (std::vector<Text>{"a", "b"}));

    // Swapping twice returns to the start; in between the stash holds the other table.
    MemDatabase other = projectTable({"x", "y", "z"});
    ASSERT_TRUE(other.stash());
    ASSERT_TRUE(other.create({{"only", 1}}));
    // The swap brings back x, y, z and leaves the one-field table in the stash.
    ASSERT_TRUE(other.swapStash());
    EXPECT_EQ(namesInOrder(other), (std::vector<Text>{"x", "y", "z"}));
    ASSERT_TRUE(other.swapStash());
    EXPECT_EQ(other.fieldCount(), 1);
    EXPECT_EQ(other.fieldName(1), "only");
    // A third swap returns to the three-record table.
    ASSERT_TRUE(other.swapStash());
    EXPECT_EQ(other.recordCount(), 3);

    // close keeps the stash, so a stashed table comes back.
    db.close();
    // close empties the table but leaves the stash.
    EXPECT_FALSE(db.isCreated());
    EXPECT_EQ(db.fieldCount(), 0);
    ASSERT_TRUE(db.restoreStash());
    EXPECT_EQ(namesInOrder(db), (std::vector<Text>{"a", "b"}));

    // So do create and open: the stash lives outside the table they replace.
    testing::ScratchDir dir;
    ASSERT_TRUE(other.save(dir.file("other.db"), ""));
    ASSERT_TRUE(db.create({{"only", 1}}));
    // At this point other holds x, y, z again, so the file opened has three records.
    ASSERT_TRUE(db.open(dir.file("other.db"), ""));
    EXPECT_EQ(db.recordCount(), 3);
    // The stash was already restored once above and still restores. This shows restoreStash leaves
    // the stash in place.
    ASSERT_TRUE(db.restoreStash());
    EXPECT_EQ(namesInOrder(db), (std::vector<Text>{"a", "b"}));
}

TEST(MemDatabaseStash, Failures) {
    MemDatabase db;
    // With no table, each stash operation fails with its own code. stash gives kErrCannotBuild,
    // swap gives kErrEmptyStash and restore gives kErrCannotLoad.
    EXPECT_FALSE(db.stash());
    EXPECT_EQ(db.errorCode(), kErrCannotBuild);
    EXPECT_FALSE(db.swapStash());
    EXPECT_EQ(db.errorCode(), kErrEmptyStash);
    EXPECT_FALSE(db.restoreStash());
    EXPECT_EQ(db.errorCode(), kErrCannotLoad);

    // A table with an empty stash: swap fails in its restore and keeps the table.
    MemDatabase table = projectTable({"a"});
    EXPECT_FALSE(table.swapStash());
    EXPECT_EQ(table.errorCode(), kErrCannotLoad);
    EXPECT_EQ(namesInOrder(table), (std::vector<Text>{"a"}));
    ASSERT_TRUE(table.stash());
    // Dropping the stash makes the next restore fail and leaves the single record in place.
    table.clearStash();
    EXPECT_FALSE(table.restoreStash());
    EXPECT_EQ(table.recordCount(), 1);
}

}  // namespace
}  // namespace velmora
