// The rules of adding, modifying and removing projects: every refusal leaves
// the file on disk byte for byte as it was, every success is on disk at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/text_codec.h"
#include "projects/project_editor.h"
#include "projects/project_table_file.h"
#include "projects/table_lock.h"
#include "test_support/temp_dir.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

// Names in the table are GBK; converting UTF-8 literals lets them compare byte for byte with
// stored names.
Text g(const char* utf8) { return utf8ToGbk(utf8); }

// One line per record: "id|name|flag|version|address|data".
std::vector<std::string> rows(MemDatabase& table) {
    std::vector<std::string> out;
    // The editor gets an empty path because it is used only to list records.
    for (const ProjectRecord& r : ProjectEditor(table, {}).list()) {
        // The data is appended as raw bytes, so embedded NUL bytes stay in the row and compare
        // exactly.
        out.push_back(r.id + "|" + r.texts.name + "|" + r.texts.flag + "|" + r.texts.version + "|" +
                      r.texts.address + "|" + r.data);
    }
    return out;
}

// A table of three projects, saved: "demo" (ID 1, data "OLD"), "测试" (2),
// "other" (3).
class ProjectEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh temporary folder, so tests share no file.
        db_ = (tmp_.path() / "sjk.dll").string();
        update_ = (tmp_.path() / "update.bin").string();
        // The length 8 keeps the NUL; a plain literal would end at "NEW".
        writeFile(update_, std::string("NEW\0DATA", 8));
        ASSERT_TRUE(table_.create(projectTableColumns()));
        ProjectEditor editor(table_, db_);
        ASSERT_TRUE(editor.add({"demo", "1", "1.0", "http://dl/demo"}, {}).ok());
        // Record 1 first takes the 8-byte data, then "OLD" replaces it, so it ends with "OLD".
        ASSERT_TRUE(editor.modify("1", {.data = {UpdateData::Source::File, update_}}).ok());
        writeFile(update_, "OLD");
        ASSERT_TRUE(editor.modify("1", {.data = {UpdateData::Source::File, update_}}).ok());
        // IDs are given in order: "demo" 1, this one 2, "other" 3.
        ASSERT_TRUE(editor.add({g("测试"), "0", "2.0", ""}, {}).ok());
        ASSERT_TRUE(editor.add({"other", "", "", ""}, {}).ok());
        // Restored to the 8-byte content that the cases expect when they read update_.
        writeFile(update_, std::string("NEW\0DATA", 8));
    }

    // What the file on disk holds.
    std::vector<std::string> onDisk() {
        // Rereads the file into a fresh table, so the checks see what was saved rather than what
        // is in memory.
        MemDatabase reread;
        EXPECT_TRUE(openProjectTable(reread, db_));
        return rows(reread);
    }

    TempDir tmp_;
    std::string db_;
    std::string update_;
    // The saved three-record table; each case works on a copy of it.
    MemDatabase table_;
};

TEST_F(ProjectEditorTest, AddFollowsTheWindowRules) {
    // Never created, so loading it fails.
    const std::string missing = (tmp_.path() / "missing.bin").string();
    struct Case {
        std::string what;
        ProjectTexts texts;
        UpdateData data;
        EditStatus status;
        std::string message;  // UTF-8
        std::string newRow;   // the record added, when Done
    };
    // Names compare case-sensitively ("DEMO" is new). The "with a file" row is 17 bytes:
    // "4|new||||" (9) plus the 8 data bytes.
    const std::vector<Case> cases = {
        {"empty name", {"", "1", "", ""}, {}, EditStatus::EmptyName, "项目名称不可为空", ""},
        {"existing name", {"demo", "1", "", ""}, {}, EditStatus::NameTaken, "项目已存在", ""},
        {"existing GBK name", {g("测试"), "", "", ""}, {}, EditStatus::NameTaken, "项目已存在", ""},
        {"name differing in case only is new", {"DEMO", "1", "", ""}, {}, EditStatus::Done, "", "4|DEMO|1|||"},
        {"missing update file", {"new", "", "", ""}, {UpdateData::Source::File, missing}, EditStatus::FileUnreadable,
         "更新文件读取失败", ""},
        {"a folder as update file", {"new", "", "", ""}, {UpdateData::Source::File, tmp_.path().string()},
         EditStatus::FileUnreadable, "更新文件读取失败", ""},
        {"without a file", {"new", "1", "3.0", "http://x"}, {}, EditStatus::Done, "", "4|new|1|3.0|http://x|"},
        {"with a file", {"new", "", "", ""}, {UpdateData::Source::File, update_}, EditStatus::Done, "",
         std::string("4|new||||NEW\0DATA", 17)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so each case starts from the same three records.
        MemDatabase table = table_;
        const std::vector<std::string> before = rows(table);
        // Taken before the edit, so a refusal can be shown to have written nothing.
        const std::string fileBefore = fileBytes(db_);
        ProjectEditor editor(table, db_);
        const EditOutcome out = editor.add(c.texts, c.data);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(gbkToUtf8(out.message), c.message);
        if (c.status != EditStatus::Done) {
            EXPECT_EQ(rows(table), before);
            EXPECT_EQ(fileBytes(db_), fileBefore);
            continue;
        }
        // The next ID after the largest, 3.
        EXPECT_EQ(out.id, "4");
        // The expected state depends only on whether the data came from a file.
        EXPECT_EQ(gbkToUtf8(out.dataState), c.data.source == UpdateData::Source::File ? "有" : "无");
        std::vector<std::string> want = before;
        want.push_back(c.newRow);
        EXPECT_EQ(rows(table), want);
        EXPECT_EQ(onDisk(), want);
        // A successful case left four records on disk; saving the untouched fixture table restores
        // the three that the next case's baselines expect.
        ASSERT_TRUE(saveProjectTable(table_, db_));  // back to the fixture for the next case
    }
}

// Only record 1 is changed, and it is listed first, so want[0] is the row compared.
TEST_F(ProjectEditorTest, ModifyChangesOnlyTheNamedColumnsAndRefusesCollisions) {
    const std::string missing = (tmp_.path() / "missing.bin").string();
    const std::string nd("NEW\0DATA", 8);
    struct Case {
        std::string what;
        Text id;
        ProjectChange change;
        EditStatus status;
        std::string message;
        std::string demoRow;  // record 1 afterwards, when Done
        std::string state;    // dataState when Done
    };
    // Renaming a record to its own name is no collision, and clearing texts keeps the data.
    const std::vector<Case> cases = {
        {"unknown ID", "9", {.flag = "0"}, EditStatus::NotFound, "项目不存在,修改失败", "", ""},
        {"rename onto another project", "1", {.name = "other"}, EditStatus::NameTaken, "项目已存在", "", ""},
        {"rename onto a GBK name", "1", {.name = g("测试"), .flag = "0"}, EditStatus::NameTaken, "项目已存在", "",
         ""},
        {"rename to empty", "1", {.name = ""}, EditStatus::EmptyName, "项目名称不可为空", "", ""},
        {"unreadable file", "1", {.flag = "0", .data = {UpdateData::Source::File, missing}},
         EditStatus::FileUnreadable, "更新文件读取失败", "", ""},
        {"its own name again", "1", {.name = "demo", .flag = "0"}, EditStatus::Done, "",
         "1|demo|0|1.0|http://dl/demo|OLD", "有"},
        {"rename", "1", {.name = "renamed"}, EditStatus::Done, "", "1|renamed|1|1.0|http://dl/demo|OLD", "有"},
        {"version only", "1", {.version = "1.1"}, EditStatus::Done, "", "1|demo|1|1.1|http://dl/demo|OLD", "有"},
        {"texts set empty", "1", {.flag = "", .version = "", .address = ""}, EditStatus::Done, "", "1|demo||||OLD",
         "有"},
        {"new file", "1", {.data = {UpdateData::Source::File, update_}}, EditStatus::Done, "",
         "1|demo|1|1.0|http://dl/demo|" + nd, "有"},
        {"clear data", "1", {.data = {UpdateData::Source::Clear, {}}}, EditStatus::Done, "",
         "1|demo|1|1.0|http://dl/demo|", "无"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemDatabase table = table_;
        const std::vector<std::string> before = rows(table);
        const std::string fileBefore = fileBytes(db_);
        ProjectEditor editor(table, db_);
        const EditOutcome out = editor.modify(c.id, c.change);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(gbkToUtf8(out.message), c.message);
        if (c.status != EditStatus::Done) {
            EXPECT_EQ(rows(table), before);
            EXPECT_EQ(fileBytes(db_), fileBefore);
            continue;
        }
        EXPECT_EQ(gbkToUtf8(out.dataState), c.state);
        std::vector<std::string> want = before;
        // The other two rows must stay exactly as they were.
        want[0] = c.demoRow;
        EXPECT_EQ(rows(table), want);
        EXPECT_EQ(onDisk(), want);
        ASSERT_TRUE(saveProjectTable(table_, db_));
    }
}

TEST_F(ProjectEditorTest, RemovedIdsAreNotHandedOutAgainWhileALargerOneExists) {
    ProjectEditor editor(table_, db_);
    // An unknown ID is refused with NotFound.
    EXPECT_EQ(editor.remove("7").status, EditStatus::NotFound);
    EXPECT_EQ(gbkToUtf8(editor.remove("7").message), "项目不存在");
    ASSERT_TRUE(editor.remove("2").ok());
    EXPECT_FALSE(editor.findByName(g("测试")));
    // Two records left: a count-based ID ("3") would repeat "other"'s.
    const EditOutcome added = editor.add({"fresh", "", "", ""}, {});
    ASSERT_TRUE(added.ok());
    // With IDs 1 and 3 left, the new ID is the largest plus one, 4, not the record count plus one.
    EXPECT_EQ(added.id, "4");
    const std::vector<std::string> want = {"1|demo|1|1.0|http://dl/demo|OLD", "3|other||||", "4|fresh||||"};
    EXPECT_EQ(rows(table_), want);
    EXPECT_EQ(onDisk(), want);
    // IDs that are not decimal numbers do not count.
    ASSERT_TRUE(editor.modify("4", {}).ok());
    table_.goTo(3);
    table_.setValue(1, "x9");
    // "x9" is not read as a number, so it cannot raise the next ID.
    EXPECT_EQ(editor.nextId(), "4");
    MemDatabase empty;
    ASSERT_TRUE(empty.create(projectTableColumns()));
    // An empty table starts at "1".
    EXPECT_EQ(ProjectEditor(empty, db_).nextId(), "1");
}

TEST_F(ProjectEditorTest, AFailedSaveLeavesTheTableAsItWas) {
    const std::vector<std::string> before = rows(table_);
    // The folder does not exist, so every save fails.
    ProjectEditor editor(table_, (tmp_.path() / "no-such-folder" / "sjk.dll").string());
    struct Case {
        std::string what;
        std::function<EditOutcome()> edit;
    };
    const std::vector<Case> cases = {
        {"add", [&] { return editor.add({"new", "", "", ""}, {}); }},
        {"modify", [&] { return editor.modify("1", {.flag = "0"}); }},
        {"remove", [&] { return editor.remove("1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EditOutcome out = c.edit();
        EXPECT_EQ(out.status, EditStatus::SaveFailed);
        EXPECT_EQ(gbkToUtf8(out.message), "无法写出数据库文件。");
        // The in-memory table is rolled back too, so each case compares against the same rows.
        EXPECT_EQ(rows(table_), before);
    }
}

TEST_F(ProjectEditorTest, FindAndListReadTheRecords) {
    ProjectEditor editor(table_, db_);
    std::optional<ProjectRecord> demo = editor.findByName("demo");
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->id, "1");
    EXPECT_EQ(demo->data, "OLD");
    std::optional<ProjectRecord> second = editor.findById("2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->texts.name, g("测试"));
    // Lookup by name is case-sensitive.
    EXPECT_FALSE(editor.findByName("Demo"));
    // No record has ID "0".
    EXPECT_FALSE(editor.findById("0"));
    EXPECT_EQ(editor.list().size(), 3u);
}

TEST(PathBox, IsReadAsTheWindowReadsIt) {
    TempDir tmp;
    const std::string file = (tmp.path() / "update.zip").string();
    writeFile(file, "x");
    using S = UpdateData::Source;
    struct Case {
        std::string box;
        S add;
        S modify;
    };
    // A status word copied from a row keeps the data on add. On modify, only the word for "has
    // data" keeps it; the others clear it.
    const std::vector<Case> cases = {
        {file, S::File, S::File},
        {"有", S::File, S::Keep},  // the status a selected row copied into the box
        {"无", S::Keep, S::Clear},
        {"更新失败", S::Keep, S::Clear},
        {"", S::Keep, S::Clear},
        // A path that leads nowhere is still a path: loading it fails, and
        // the editor refuses the change instead of storing no data.
        {file + ".missing", S::File, S::File},
        {tmp.path().string(), S::File, S::File},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        EXPECT_EQ(addDataFromPathBox(c.box).source, c.add);
        EXPECT_EQ(modifyDataFromPathBox(c.box).source, c.modify);
        // For a file source the box text is passed on unchanged as the path.
        if (c.modify == S::File) {
            EXPECT_EQ(modifyDataFromPathBox(c.box).path, c.box);
        }
    }
    // Refused whole: the table and its file keep the project as it was.
    const std::string db = (tmp.path() / "sjk.dll").string();
    MemDatabase table;
    table.create(projectTableColumns());
    ProjectEditor editor(table, db);
    ASSERT_TRUE(editor.add({"demo", "1", "1.0.2", "http://x/a"}, addDataFromPathBox(file)).ok());
    ProjectChange change;
    change.version = "1.0.3";
    // No file has this name, so the whole change is refused, the version with it.
    change.data = modifyDataFromPathBox(file + ".zp");
    EXPECT_EQ(editor.modify("1", change).status, EditStatus::FileUnreadable);
    EXPECT_EQ(editor.add({"ghost", "", "", ""}, addDataFromPathBox(file + ".missing")).status,
              EditStatus::FileUnreadable);
    MemDatabase onDisk;
    ASSERT_TRUE(openProjectTable(onDisk, db));
    // The refused "ghost" was not added.
    EXPECT_EQ(onDisk.recordCount(), 1);
    ProjectEditor reread(onDisk, db);
    // The version and data are those of the first add: the refused modify changed neither column.
    EXPECT_EQ(reread.findById("1")->texts.version, "1.0.2");
    EXPECT_EQ(reread.findById("1")->data, "x");
}

TEST(TableLockTest, ASessionTurnsChangesAwayAndChangesTakeTurns) {
    TempDir tmp;
    const std::string db = (tmp.path() / "sjk.dll").string();
    {
        TableLock window(db);
        // A session passes through the queue and then leaves it, keeping only the table lock.
        ASSERT_EQ(window.acquire(TableLock::Hold::Session), TableLock::Status::Held);
        TableLock command(db);
        // The command gets the queue but finds the table lock held, so it returns at once instead
        // of waiting.
        EXPECT_EQ(command.acquire(TableLock::Hold::Change), TableLock::Status::HeldByAnother);
        EXPECT_FALSE(command.held());
        TableLock secondWindow(db);
        EXPECT_EQ(secondWindow.acquire(TableLock::Hold::Session), TableLock::Status::HeldByAnother);
        window.release();
        // Held again; the end of this block destroys command, which releases it.
        EXPECT_EQ(command.acquire(TableLock::Hold::Change), TableLock::Status::Held);
    }

    // A change in progress makes the next one wait for it, not give up.
    TableLock first(db);
    // A change keeps the queue while it holds the table.
    ASSERT_EQ(first.acquire(TableLock::Hold::Change), TableLock::Status::Held);
    std::mutex m;
    std::condition_variable cv;
    std::optional<TableLock::Status> secondStatus;
    // Waits in the queue with the default 30 s limit.
    std::thread second([&] {
        TableLock lock(db);
        const TableLock::Status s = lock.acquire(TableLock::Hold::Change);
        std::lock_guard<std::mutex> hold(m);
        secondStatus = s;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> hold(m);
        // No status within 300 ms means the second change is still waiting rather than having
        // given up.
        EXPECT_FALSE(cv.wait_for(hold, std::chrono::milliseconds(300), [&] { return secondStatus.has_value(); }))
            << "the second change did not wait";
    }
    // Release frees the table lock before the queue, so the waiting change can take both on its
    // next 50 ms retry.
    first.release();
    {
        std::unique_lock<std::mutex> hold(m);
        EXPECT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return secondStatus.has_value(); }));
        EXPECT_EQ(secondStatus, TableLock::Status::Held);
    }
    // The thread has already reported; join only ends it.
    second.join();

    TableLock nowhere((tmp.path() / "missing" / "sjk.dll").string());
    EXPECT_EQ(nowhere.acquire(TableLock::Hold::Change), TableLock::Status::Failed);
    // The lock file cannot be created in a missing folder, and the error message names its path.
    EXPECT_NE(nowhere.error().find("missing"), std::string::npos) << nowhere.error();
}

}  // namespace
}  // namespace velmora
