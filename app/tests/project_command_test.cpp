// The project commands of the real program, one after another on one data
// folder: each main path and each refusal, with the table file checked after
// every step (a refusal leaves it byte for byte as it was).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/text_codec.h"
#include "platform/unique_fd.h"
#include "projects/project_table_file.h"
#include "projects/sha256.h"
#include "projects/table_lock.h"
#include "stats/local_day.h"
#include "stats/stats_file.h"
#include "stats/update_stats.h"
#include "store/mem_database.h"
#include "store/rle_codec.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

// Each command gets 30 s to finish; when `wait` gives no exit code, `run` records -1, which
// matches no expected code.
constexpr int kDeadlineMs = 30000;

// One finished command: its exit code (-1 until known) and everything it wrote to stdout and
// stderr.
struct CommandRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Each test gets its own temporary folder, so every command in a test works on one data folder
// that starts empty and is gone afterwards.
class ProjectCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        dataDir_ = (tmp_.path() / "data").string();
        // The table path the tests read and lock; every command gets `--data-dir` pointing at
        // `dataDir_`, so the program is expected to keep its table at this place under it.
        db_ = dataDir_ + "/To configure/自动更新服务器/sjk.dll";
        update_ = (tmp_.path() / "update.bin").string();
        // The length argument keeps the 7 bytes, the NUL included; a plain literal would stop at
        // the NUL, and the table checks would not notice data cut short.
        std::ofstream(update_, std::ios::binary) << std::string("UPD\0ATE", 7);
    }

    // Adds `--data-dir` in front of the given arguments, runs the program as a child process and
    // collects its exit code and output.
    CommandRun run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--data-dir", dataDir_});
        ChildProcess child(VELMORA_SERVER_EXE, args, {});
        CommandRun r;
        r.code = child.wait(kDeadlineMs).value_or(-1);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    // The table on disk, one "id|name|flag|version|address|data" per record.
    std::vector<std::string> onDisk() {
        // "(unreadable)" also stands for a table that does not exist yet, so a step that expects
        // rows fails visibly instead of comparing against nothing.
        MemDatabase t;
        if (!openProjectTable(t, db_)) return {"(unreadable)"};
        std::vector<std::string> rows;
        t.goFirst();
        // `r` only counts records, and `skip` moves one record on after each row, so the walk
        // reads each record once, starting from `goFirst`.
        for (int32_t r = 1; r <= t.recordCount(); ++r, t.skip()) {
            std::string row;
            for (int32_t c = 1; c <= 6; ++c) row += (c > 1 ? "|" : "") + gbkToUtf8(t.getValue(c));
            rows.push_back(row);
        }
        return rows;
    }

    TempDir tmp_;
    std::string dataDir_;
    std::string db_;
    std::string update_;
};

// The steps run in order on one table, so each expected table depends on every earlier step; e.g.
// the rename to 演示 is only possible after the 演示 name is free.
TEST_F(ProjectCommandTest, EachCommandAndEachRefusalOnTheFile) {
    const std::string missing = (tmp_.path() / "missing.bin").string();
    const std::string upd("UPD\0ATE", 7);
    struct Step {
        std::vector<std::string> args;
        int code;
        std::string says;                  // in stdout when 0, in stderr otherwise
        std::vector<std::string> table;    // after the step; empty: unchanged
    };
    // Exit codes used below: 0 for a done change or read, 1 for a refusal, 2 for wrong usage.
    const std::vector<Step> steps = {
        {{"project", "list"}, 0, "ID\tname", {}},
        {{"project", "add", "demo", "--flag", "1", "--version", "1.0", "--address", "http://dl/d.zip", "--file",
          update_},
         0,
         "added project demo (ID 1)",
         {"1|demo|1|1.0|http://dl/d.zip|" + upd}},
        {{"project", "add", "测试", "--version=2.0"}, 0, "(ID 2)", {"1|demo|1|1.0|http://dl/d.zip|" + upd, "2|测试||2.0||"}},
        {{"project", "add", "demo"}, 1, "项目已存在", {}},
        {{"project", "add", ""}, 1, "项目名称不可为空", {}},
        {{"project", "add", "new", "--file", missing}, 1, "更新文件读取失败", {}},
        {{"project", "add", "new😀"}, 1, "GBK form", {}},
        {{"project", "add", "new", "--address", "http://dl/😀"}, 1, "GBK form", {}},
        // The API path /gx/<name>/zxbbh holds at most 100 bytes after "/":
        // 91 URL-encoded bytes for the name, 10 Chinese characters (9 each).
        {{"project", "add", std::string(92, 'n')}, 1, "too long for the update API", {}},
        {{"project", "add", "一二三四五六七八九十百"}, 1, "takes 99 bytes", {}},
        {{"project", "set", "demo", "--rename", std::string(92, 'n')}, 1, "at most 91 fit", {}},
        {{"project", "set", "demo", "--rename", "测试"}, 1, "项目已存在", {}},
        {{"project", "set", "demo", "--rename", ""}, 1, "项目名称不可为空", {}},
        {{"project", "set", "nosuch", "--flag", "0"}, 1, "项目不存在", {}},
        {{"project", "set", "demo", "--flag", "0", "--file", missing}, 1, "更新文件读取失败", {}},
        {{"project", "remove", "nosuch"}, 1, "项目不存在", {}},
        {{"project", "set", "demo", "--version", "1.1"}, 0, "changed project demo (ID 1)",
         {"1|demo|1|1.1|http://dl/d.zip|" + upd, "2|测试||2.0||"}},
        {{"project", "set", "demo", "--clear-file", "--rename", "演示"}, 0, "changed project 演示",
         {"1|演示|1|1.1|http://dl/d.zip|", "2|测试||2.0||"}},
        {{"project", "remove", "演示"}, 0, "removed project 演示 (ID 1)", {"2|测试||2.0||"}},
        // The longest names that fit.
        {{"project", "add", std::string(91, 'n')}, 0, "added", {"2|测试||2.0||", "3|" + std::string(91, 'n') + "||||"}},
        {{"project", "remove", std::string(91, 'n')}, 0, "removed", {"2|测试||2.0||"}},
        {{"project", "add", "一二三四五六七八九十"}, 0, "added", {"2|测试||2.0||", "3|一二三四五六七八九十||||"}},
        {{"project", "remove", "一二三四五六七八九十"}, 0, "removed", {"2|测试||2.0||"}},
        // One record left: a count-based ID would repeat "测试"'s ID 2.
        {{"project", "add", "demo", "--file", update_}, 0, "(ID 3)", {"2|测试||2.0||", "3|demo||||" + upd}},
        // Wrong usage: exit 2, nothing touched.
        {{"project", "set", "demo", "--file", update_, "--clear-file"}, 2, "exclude each other", {}},
        {{"project", "add"}, 2, "NAME", {}},
        {{"project", "list", "extra"}, 2, "NAME", {}},
        {{"project", "frob"}, 2, "unknown command", {}},
        {{"project", "remove", "demo", "--flag", "1"}, 2, "does not apply", {}},
        {{"project", "list", "--colour"}, 2, "unknown option", {}},
    };
    // The arguments joined with spaces name the failing step in any assertion message.
    for (const Step& s : steps) {
        std::string what;
        for (const std::string& a : s.args) what += a + " ";
        SCOPED_TRACE(what);
        const std::vector<std::string> before = onDisk();
        // The raw bytes are compared, not the rows, so a refused command that saves the same rows
        // again still fails the step.
        const std::string bytesBefore = fileBytes(db_);
        const CommandRun r = run(s.args);
        EXPECT_EQ(r.code, s.code) << r.out << r.err;
        // The expected text is searched in stdout for a success and in stderr for anything else.
        EXPECT_NE((s.code == 0 ? r.out : r.err).find(s.says), std::string::npos) << r.out << r.err;
        // An empty expected table means the file must be byte for byte what it was before the
        // step.
        if (s.table.empty()) {
            EXPECT_EQ(fileBytes(db_), bytesBefore);
        } else {
            EXPECT_EQ(onDisk(), s.table);
        }
        // A command that changes nothing anyway does not say so.
        const bool changes = s.args.size() > 1 && (s.args[1] == "add" || s.args[1] == "set" || s.args[1] == "remove");
        // Only refusals (exit 1) are checked: "nothing changed" must appear exactly when the
        // command was an add, set or remove, and never for a read such as a failing lookup.
        if (s.code == 1) {
            EXPECT_EQ(r.err.find("nothing changed") != std::string::npos, changes) << r.err;
        }
    }

    // After the steps the table holds IDs 2 and 3: 测试 has no data, so its size is 0 with the
    // SHA-256 of the empty string, and demo carries the 7 bytes of the update file.
    const CommandRun json = run({"project", "list", "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out, "[\n {\"id\": \"2\", \"name\": \"测试\", \"flag\": \"\", \"version\": \"2.0\", \"address\": \"\", "
                        "\"dataSize\": 0, \"dataSha256\": \"" + sha256Hex("") + "\"},\n"
                        " {\"id\": \"3\", \"name\": \"demo\", \"flag\": \"\", \"version\": \"\", \"address\": \"\", "
                        "\"dataSize\": 7, \"dataSha256\": \"" + sha256Hex(upd) + "\"}\n]\n");
    const CommandRun show = run({"project", "show", "demo"});
    EXPECT_EQ(show.code, 0);
    EXPECT_NE(show.out.find("7 bytes, sha256 " + sha256Hex(upd)), std::string::npos) << show.out;
    // The lookup is by exact name: "Demo" does not find "demo" and exits 1.
    EXPECT_EQ(run({"project", "show", "Demo"}).code, 1);
}

// A session lock taken here stands for the window: each change exits 1 and leaves the file alone,
// a read still works, and after the release the same add succeeds.
TEST_F(ProjectCommandTest, ATableOpenInTheWindowIsNotWritten) {
    ASSERT_EQ(run({"project", "add", "demo"}).code, 0);
    const std::string bytesBefore = fileBytes(db_);
    TableLock window(db_);
    ASSERT_EQ(window.acquire(TableLock::Hold::Session), TableLock::Status::Held);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"project", "add", "other"}, {"project", "set", "demo", "--flag", "1"},
          {"project", "remove", "demo"}}) {
        const CommandRun r = run(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("open in the window"), std::string::npos) << r.err;
        EXPECT_EQ(fileBytes(db_), bytesBefore);
    }
    // Reading needs no lock.
    EXPECT_EQ(run({"project", "show", "demo"}).code, 0);
    window.release();
    EXPECT_EQ(run({"project", "add", "other"}).code, 0);
}

// Eight adds started at once: the table must end with 8 rows and IDs 1 to 8 each once, so no add
// was lost and no ID repeated.
TEST_F(ProjectCommandTest, CommandsStartedTogetherTakeTurns) {
    // Without the lock two read-change-save cycles overlap and one add is lost.
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 8; ++i) {
        children.push_back(std::make_unique<ChildProcess>(
            VELMORA_SERVER_EXE,
            std::vector<std::string>{"--data-dir", dataDir_, "project", "add", "p" + std::to_string(i)},
            std::vector<std::string>{}));
    }
    // Each child must exit 0 within the deadline; one that waits for the others too long fails
    // here.
    for (auto& c : children) EXPECT_EQ(c->wait(kDeadlineMs), 0) << c->err();
    std::vector<std::string> rows = onDisk();
    ASSERT_EQ(rows.size(), 8u);
    std::set<std::string> ids;
    // The ID is the text before the first "|" of a row.
    for (const std::string& row : rows) ids.insert(row.substr(0, row.find('|')));
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

// The data folder is given to another uid (any value other than root's fits); after an add and a
// set run as root, the table must still belong to that uid and group.
TEST_F(ProjectCommandTest, AChangeByRootStaysReadableByTheService) {
    // The service runs as the owner of its data folder; root's change must
    // not leave it a file it cannot read (the store writes mode 0600).
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::filesystem::create_directories(dataDir_);
    constexpr uid_t kServiceUser = 54321;
    ASSERT_EQ(::chown(dataDir_.c_str(), kServiceUser, kServiceUser), 0);
    ASSERT_EQ(run({"project", "add", "demo"}).code, 0);
    ASSERT_EQ(run({"project", "set", "demo", "--version", "2"}).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(db_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kServiceUser);
    EXPECT_EQ(st.st_gid, kServiceUser);
}

TEST_F(ProjectCommandTest, ACommandBehindAnotherSaysSoAndGivesUpAfterThirtySeconds) {
    ASSERT_EQ(run({"project", "add", "demo"}).code, 0);
    const std::string bytesBefore = fileBytes(db_);
    // Another command that never finishes holds the queue (as one stopped
    // with SIGSTOP would).
    UniqueFd queue(::open(TableLock::queueFileFor(db_).c_str(), O_RDWR | O_CLOEXEC));
    // `open` has no O_CREAT, so the assertion requires the queue file to exist after the first
    // add.
    ASSERT_TRUE(queue.valid());
    ASSERT_EQ(::flock(queue.get(), LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    ChildProcess waiting(VELMORA_SERVER_EXE, {"--data-dir", dataDir_, "project", "add", "other"}, {});
    // The waiting command must say within 5 s that it waits, long before it gives up.
    ASSERT_TRUE(waiting.waitForErr("waiting for another project command", 1, 5000)) << waiting.err();
    const double announcedAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 90 s leaves room for the 30 s wait and start-up; exit 1 means a refusal, and the file must
    // be unchanged.
    EXPECT_EQ(waiting.wait(90000), 1);
    const double gaveUpAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "announced after " << announcedAfter << " s, gave up after " << gaveUpAfter << " s\n";
    EXPECT_NE(waiting.err().find("gave up; nothing changed"), std::string::npos) << waiting.err();
    EXPECT_GE(gaveUpAfter, 29.0);
    EXPECT_EQ(fileBytes(db_), bytesBefore);
}

// A first add creates the folder and table; leftovers then match the table's name plus "tmp-" and
// six letters or digits, while the others differ in length, in a dot, in the base name or in the
// suffix.
TEST_F(ProjectCommandTest, TemporaryFilesOfACrashedSaveGoWithTheNextCommand) {
    ASSERT_EQ(run({"project", "add", "demo"}).code, 0);
    const std::filesystem::path folder = std::filesystem::path(db_).parent_path();
    // What a save killed between writing and renaming leaves, and names
    // that only look alike.
    const std::vector<std::string> leftovers = {"sjk.dll.tmp-Ab3xYz", "sjk.dll.tmp-000000"};
    const std::vector<std::string> others = {"sjk.dll.tmp-toolong", "sjk.dll.tmp-ab.cde", "other.dll.tmp-Ab3xYz",
                                             "sjk.dll.bak"};
    // Leftovers are 1 MiB each, the decoys hold "keep", so a removed decoy or a kept leftover
    // shows up in the checks.
    for (const std::string& name : leftovers) std::ofstream(folder / name) << std::string(1 << 20, 'x');
    for (const std::string& name : others) std::ofstream(folder / name) << "keep";
    // While the window holds the table (and may be saving), even a change
    // is refused and nothing goes.
    {
        // Holding this lock stands for the window; the later assertions expect the lock to end
        // with this block.
        UniqueFd window(::open(TableLock::lockFileFor(db_).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(window.valid());
        ASSERT_EQ(::flock(window.get(), LOCK_EX), 0);
        // A read still succeeds under the lock, yet it must leave the leftovers where they are.
        ASSERT_EQ(run({"project", "list"}).code, 0);
        for (const std::string& name : leftovers) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    }
    // Once no save can be under way, a command that only reads removes
    // them as a change does.
    ASSERT_EQ(run({"project", "list"}).code, 0);
    for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    // Leftovers made again must also go with a change, not only with a read.
    for (const std::string& name : leftovers) std::ofstream(folder / name) << "again";
    ASSERT_EQ(run({"project", "set", "demo", "--version", "2"}).code, 0);
    for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

// A sound table of 10,000,000 empty cells in a file of under a megabyte:
// the program refuses it with the message of every damaged table, quickly
// and without the gigabytes its cells would take.
TEST_F(ProjectCommandTest, ATableBombIsRefusedAsDamaged) {
    // 10,000,000 cells; the image below is 6 four-byte fields, one byte and 9,999,998 zero fields:
    // 4·6 + 1 + 39,999,992 = 40,000,017 bytes.
    constexpr int32_t kCells = 10'000'000;
    // Writes v least significant byte first; e.g. le(1) gives 01 00 00 00.
    auto le = [](int32_t v) {
        Bytes out(4, '\0');
        for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
        return out;
    };
    Bytes image = le(kCells) + le(1) + le(kCells) + le(1) + "A" + le(4) + le(3);
    image.append(static_cast<size_t>(kCells - 2) * 4, '\0');
    // The image is almost all zeros, so `rlePack` shrinks it to a small stream, which keeps the
    // file under a megabyte.
    Bytes stream = rlePack(image);
    // Each stream byte is XORed with the low byte of the image length: 40,000,017 mod 256 = 17.
    for (char& b : stream) b = static_cast<char>(b ^ static_cast<char>(image.size() % 256));
    std::filesystem::create_directories(std::filesystem::path(db_).parent_path());
    // The file is a four-byte header, the image length as le, then the stream.
    std::ofstream(db_, std::ios::binary) << Bytes("ZKT\0", 4) + le(static_cast<int32_t>(image.size())) + stream;
    const auto start = std::chrono::steady_clock::now();
    const CommandRun r = run({"project", "list"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // RUSAGE_CHILDREN gives the peak of the largest child already waited for in this process, not
    // only this one; on Linux ru_maxrss is in KiB, hence the division to MiB.
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    std::cout << "table bomb (" << std::filesystem::file_size(db_) << " bytes): refused in " << seconds
              << " s; largest child so far peaked at " << usage.ru_maxrss / 1024 << " MiB\n";
    // The refusal is exit 1 with the same message any damaged table gets.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("无法读入到数据库"), std::string::npos) << r.err;
}

// Names and texts holding control characters are shown escaped: a name
// cannot forge rows of the list nor send the terminal escape sequences.
// The JSON form escapes them its own way.
TEST_F(ProjectCommandTest, ControlCharactersAreShownEscaped) {
    // The name holds escape sequences, a BEL, a backslash, and a newline followed by "9\tforged",
    // which printed raw would look like a second row of the list.
    const std::string name = "evil\x1b]0;owned\x07\x1b[2J\n9\tforged\\x";
    ASSERT_EQ(run({"project", "add", name, "--version", "1\r\x7f", "--address", "a\x1b[31m"}).code, 0);
    // Counts control bytes other than newline and tab (which the list itself uses as separators),
    // plus DEL (0x7f).
    auto controlBytes = [](const std::string& text) {
        size_t n = 0;
        for (unsigned char c : text) n += (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
        return n;
    };
    const CommandRun list = run({"project", "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(controlBytes(list.out), 0u) << list.out;
    // Exactly two newlines: the header and one row, so the name's own newline did not add a row.
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;  // the header and one project
    // Escapes are written as \xNN, \n, \t, \r, and a backslash is doubled, so "\\x" in the name
    // cannot pass for an escape.
    EXPECT_NE(list.out.find("1\tevil\\x1b]0;owned\\x07\\x1b[2J\\n9\\tforged\\\\x\t\t1\\r\\x7f\ta\\x1b[31m\t0\n"),
              std::string::npos)
        << list.out;
    const CommandRun show = run({"project", "show", name});
    EXPECT_EQ(show.code, 0);
    EXPECT_EQ(controlBytes(show.out), 0u) << show.out;
    // `show` prints six lines for the project; the name's newline adds none.
    EXPECT_EQ(std::count(show.out.begin(), show.out.end(), '\n'), 6) << show.out;
    const CommandRun json = run({"project", "list", "--json"});
    EXPECT_NE(json.out.find("\"name\": \"evil\\u001b]0;owned\\u0007\\u001b[2J\\u000a9"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// `project stats` reads what a server saved: counts made by the live
// counters over two days, written as the saver writes them, come out exact.
TEST_F(ProjectCommandTest, StatsPrintsTheSavedCountsAsExactJson) {
    // Two projects in the table; the stats below are counted under their names, 测试 in GBK form.
    ASSERT_EQ(run({"project", "add", "demo", "--flag", "1"}).code, 0);
    ASSERT_EQ(run({"project", "add", "测试"}).code, 0);
    const DayNumber today = localToday();
    DayNumber day = today - 1;
    // The day source reads `day` by reference, so setting `day` later moves the following counts
    // onto the next day.
    UpdateStats stats([&day] { return day; });
    const Text ceshi = utf8ToGbk("测试");
    stats.countQuery("demo", QueryKey::Sfgx);
    stats.countQuery("demo", QueryKey::Sfgx);
    // 700 is added to the day's gxwjBytes: demo's total shows gxwj 1 and gxwjBytes 700.
    stats.countQuery("demo", QueryKey::Gxwj, 700);
    stats.countUnknownProject();
    stats.countFileAnswer("app.zip", FileAnswer::Whole200);
    stats.countFileBytes("app.zip", 4096);
    stats.countFileFinished("app.zip");
    // A file no longer in the public folder: its counts are not read.
    stats.countFileAnswer("gone.zip", FileAnswer::Whole200);
    // From here on the counts fall on today: demo sfgx ends at 2 + 1 = 3 in total and 1 today.
    day = today;
    stats.countQuery("demo", QueryKey::Sfgx);
    stats.countQuery("demo", QueryKey::Zxbbh);
    stats.countUnknownKey("demo");
    stats.countQuery(ceshi, QueryKey::Gxwj, 5);
    stats.countFileAnswer("app.zip", FileAnswer::NotModified304);
    std::string why;
    // The counts are written where the command reads them, beside the table file; `why` holds the
    // reason on failure.
    ASSERT_TRUE(writeStatsFile(statsFileBeside(FsPath(db_)), stats.snapshot(), &why)) << why;

    const std::string d0 = dayText(today - 1);
    const std::string d1 = dayText(today);
    // Only app.zip exists in the public folder, so gone.zip, counted above, must not appear among
    // the files.
    const std::filesystem::path publicDir = tmp_.path() / "public";
    std::filesystem::create_directories(publicDir);
    std::ofstream(publicDir / "app.zip") << "zip";
    const CommandRun all = run({"project", "stats", "--days", "2", "--json", "--public-dir", publicDir.string()});
    EXPECT_EQ(all.code, 0) << all.err;
    // In the expected days, checks equal the day's sfgx count and downloads the day's gxwj count;
    // e.g. yesterday demo had 2 sfgx and 1 gxwj, today 1 sfgx (zxbbh is not a check) and 0 gxwj.
    EXPECT_EQ(all.out,
              "{\n"
              " \"date\": \"" + d1 + "\",\n"
              " \"days\": 2,\n"
              " \"projects\": [\n"
              "  {\"name\": \"demo\", "
              "\"today\": {\"sfgx\": 1, \"zxbbh\": 1, \"gxdz\": 0, \"gxwj\": 0, \"gxwjBytes\": 0, \"unknownKey\": 1}, "
              "\"total\": {\"sfgx\": 3, \"zxbbh\": 1, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 700, \"unknownKey\": 1}, "
              "\"daily\": [{\"date\": \"" + d0 + "\", \"checks\": 2, \"downloads\": 1}, "
              "{\"date\": \"" + d1 + "\", \"checks\": 1, \"downloads\": 0}]},\n"
              "  {\"name\": \"测试\", "
              "\"today\": {\"sfgx\": 0, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 5, \"unknownKey\": 0}, "
              "\"total\": {\"sfgx\": 0, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 5, \"unknownKey\": 0}, "
              "\"daily\": [{\"date\": \"" + d0 + "\", \"checks\": 0, \"downloads\": 0}, "
              "{\"date\": \"" + d1 + "\", \"checks\": 0, \"downloads\": 1}]}\n"
              " ],\n"
              " \"unknownProjects\": {\"today\": 0, \"total\": 1},\n"
              " \"files\": [\n"
              "  {\"name\": \"app.zip\", "
              "\"today\": {\"200\": 0, \"206\": 0, \"304\": 1, \"bytes\": 0, \"finished\": 0}, "
              "\"total\": {\"200\": 1, \"206\": 0, \"304\": 1, \"bytes\": 4096, \"finished\": 1}}\n"
              " ]\n"
              "}\n");
    // One project: its days only, no files.
    const CommandRun one = run({"project", "stats", "测试", "--days", "1", "--json"});
    // With one project named and one day, only today's entry is listed and the files part is left
    // out, while unknownProjects stays.
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.out,
              "{\n"
              " \"date\": \"" + d1 + "\",\n"
              " \"days\": 1,\n"
              " \"projects\": [\n"
              "  {\"name\": \"测试\", "
              "\"today\": {\"sfgx\": 0, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 5, \"unknownKey\": 0}, "
              "\"total\": {\"sfgx\": 0, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 5, \"unknownKey\": 0}, "
              "\"daily\": [{\"date\": \"" + d1 + "\", \"checks\": 0, \"downloads\": 1}]}\n"
              " ],\n"
              " \"unknownProjects\": {\"today\": 0, \"total\": 1}\n"
              "}\n");
    // The table for people names the projects.
    const CommandRun table = run({"project", "stats"});
    // Without --json the output is a table for people, still naming each project.
    EXPECT_EQ(table.code, 0) << table.err;
    EXPECT_NE(table.out.find("测试"), std::string::npos) << table.out;

    struct Refusal {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    // A non-positive or non-numeric --days and a second name are usage errors (2); an unknown
    // project is a refusal (1).
    for (const Refusal& r : {Refusal{{"project", "stats", "--days", "0"}, 2, "--days"},
                             Refusal{{"project", "stats", "--days", "x"}, 2, "--days"},
                             Refusal{{"project", "stats", "nobody"}, 1, "项目不存在"},
                             Refusal{{"project", "stats", "a", "b"}, 2, "NAME"}}) {
        SCOPED_TRACE(r.args[2]);
        const CommandRun got = run(r.args);
        EXPECT_EQ(got.code, r.code) << got.err;
        EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
        // The usage text (exit 2) explains the exit codes; a refusal itself
        // does not claim a change it could not have made.
        if (r.code == 1) {
            // stats only reads, so its refusal must not mention a change.
            EXPECT_EQ(got.err.find("nothing changed"), std::string::npos) << got.err;
        }
    }
    // A renamed project takes its counts along.
    ASSERT_EQ(run({"project", "set", "demo", "--rename", "demo3"}).code, 0);
    {
        // After the rename the counts sit under "demo3" only: 3 sfgx in total, 2 of them on
        // yesterday.
        const StatsFileRead read = readStatsFile(statsFileBeside(FsPath(db_)));
        ASSERT_EQ(read.state, StatsFileState::Loaded) << read.why;
        EXPECT_EQ(read.history.total.projects.count("demo"), 0u);
        EXPECT_EQ(read.history.total.projects.at("demo3")[QueryKey::Sfgx], 3u);
        EXPECT_EQ(read.history.days.at(today - 1).projects.at("demo3")[QueryKey::Sfgx], 2u);
    }
    // A damaged file is said, not shown as zeros; the command leaves it be.
    std::ofstream(statsFileBeside(FsPath(db_)).str(), std::ios::binary | std::ios::trunc) << "velmora-update-stats 1\n";
    // The stats file now holds only its first line; the command must fail with a message naming
    // the file and leave its bytes unchanged.
    const CommandRun damaged = run({"project", "stats", "--json"});
    EXPECT_EQ(damaged.code, 1);
    EXPECT_NE(damaged.err.find("statistics file"), std::string::npos) << damaged.err;
    EXPECT_EQ(fileBytes(statsFileBeside(FsPath(db_)).str()), "velmora-update-stats 1\n");
}

}  // namespace
}  // namespace velmora
