/*
 * Tests the log's date and timestamp formats, and the Logger's day files on a scratch drive with a
 * clock the fixture sets through now_. Each Logger writes a start line on open, and a stop line on
 * close, on a second open or on destruction; the tests read the file bytes back. A drive-C path
 * maps to the same relative path below the scratch root: for example, c:\log\N\2024-03-05.txt is
 * local("log/N/2024-03-05.txt"). The last tests cover failures: a file blocking the folder, and a
 * directory, link or FIFO at the day's file.
 */
#include "config/logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "config/tests/scratch_drive.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Builds a timestamp in struct tm terms, where years count from 1900 and months from 0, so
// at(2024, 3, 5, ...) stores tm_year 124 and tm_mon 2.
LocalTimestamp at(int year, int month, int day, int hour, int minute, int second, int millis) {
    LocalTimestamp t;
    t.time.tm_year = year - 1900;
    t.time.tm_mon = month - 1;
    t.time.tm_mday = day;
    t.time.tm_hour = hour;
    t.time.tm_min = minute;
    t.time.tm_sec = second;
    t.millis = millis;
    return t;
}

TEST(LogFormat, DatesArePaddedAndTimeStampsAreNot) {
    struct Case {
        LocalTimestamp time;
        const char* date;
        const char* stamp;
    };
    // The date pads month and day to two digits, while the stamp pads nothing: 9:07:03 with 45 ms
    // becomes "9:7:3 45".
    const Case cases[] = {
        {at(2024, 3, 5, 9, 7, 3, 45), "2024-03-05", "2024/3/5 9:7:3 45"},
        {at(2026, 12, 31, 23, 59, 59, 999), "2026-12-31", "2026/12/31 23:59:59 999"},
        {at(2025, 1, 1, 0, 0, 0, 0), "2025-01-01", "2025/1/1 0:0:0 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logDateText(c.time.time), c.date);
        EXPECT_EQ(logTimestamp(c.time), c.stamp);
    }
}

// A Logger on a scratch drive whose clock the test sets.
class LoggerTest : public testing::ScratchDrive {
protected:
    LocalClock clock() {
        // Reads now_ at each call, so a test that changes now_ between calls changes the stamps
        // written after it.
        return [this] { return now_; };
    }
    static std::string startLine(const std::string& stamp) { return stamp + ":  " + utf8ToGbk(" -- 启动软件 -- ") + "\r\n"; }
    static std::string stopLine(const std::string& stamp) {
        // A stop line ends with three CRLF pairs, which leaves two blank lines before the next
        // start line.
        return stamp + ":  " + utf8ToGbk(" -- 关闭软件 -- ") + "\r\n\r\n\r\n";
    }

    LocalTimestamp now_ = at(2024, 3, 5, 9, 7, 3, 45);
};

TEST_F(LoggerTest, OpenWritesTheStartLineAndCloseTheStopLine) {
    Logger logger(clock());
    EXPECT_FALSE(logger.isOpen());
    EXPECT_FALSE(logger.writeLine("nothing open"));

    Text folder;
    ASSERT_TRUE(logger.open("N", &folder));
    EXPECT_TRUE(logger.isOpen());
    // The out argument gets the drive-C path, while the file itself lies below the scratch root.
    EXPECT_EQ(folder, "c:\\log\\N\\2024-03-05.txt");
    EXPECT_EQ(logger.logPath(), folder);
    EXPECT_EQ(logger.dateText(), "2024-03-05");
    const std::string file = local("log/N/2024-03-05.txt");
    EXPECT_EQ(readFile(file), startLine("2024/3/5 9:7:3 45"));

    now_ = at(2024, 3, 5, 10, 0, 1, 5);
    EXPECT_TRUE(logger.writeLine(utf8ToGbk("更新 demo")));
    logger.close();
    EXPECT_FALSE(logger.isOpen());
    EXPECT_FALSE(logger.writeLine("after close"));
    logger.close();  // a second close writes nothing
    EXPECT_EQ(readFile(file), startLine("2024/3/5 9:7:3 45") + "2024/3/5 10:0:1 5:  " + utf8ToGbk("更新 demo") +
                                  "\r\n" + stopLine("2024/3/5 10:0:1 5"));
}

TEST_F(LoggerTest, ASecondOpenClosesTheFirstFile) {
    Logger logger(clock());
    ASSERT_TRUE(logger.open("N"));
    // Past midnight the second open moves to the new day's file, and the old file's stop line
    // carries the new time.
    now_ = at(2024, 3, 6, 0, 0, 2, 0);
    ASSERT_TRUE(logger.open("N"));
    EXPECT_EQ(readFile(local("log/N/2024-03-05.txt")), startLine("2024/3/5 9:7:3 45") + stopLine("2024/3/6 0:0:2 0"));
    EXPECT_EQ(readFile(local("log/N/2024-03-06.txt")), startLine("2024/3/6 0:0:2 0"));

    // Reopening a day's file appends to it.
    ASSERT_TRUE(logger.open("N"));
    EXPECT_EQ(readFile(local("log/N/2024-03-06.txt")),
              startLine("2024/3/6 0:0:2 0") + stopLine("2024/3/6 0:0:2 0") + startLine("2024/3/6 0:0:2 0"));
}

TEST_F(LoggerTest, DestructionWritesTheStopLine) {
    {
        Logger logger(clock());
        ASSERT_TRUE(logger.open("N"));
    }
    EXPECT_EQ(readFile(local("log/N/2024-03-05.txt")), startLine("2024/3/5 9:7:3 45") + stopLine("2024/3/5 9:7:3 45"));
}

TEST_F(LoggerTest, NoClockGivenMeansTheLocalClock) {
    Logger logger(nullptr);
    Text folder;
    ASSERT_TRUE(logger.open("N", &folder));
    EXPECT_EQ(folder, "c:\\log\\N\\" + logger.dateText() + ".txt");
    EXPECT_TRUE(logger.writeLine("x"));
}

TEST_F(LoggerTest, GivenFolderAndSubfolder) {
    Logger logger(clock());
    struct Case {
        std::string folder, subfolder, path, local;
    };
    // A given folder is used as it stands, and a trailing backslash is not doubled. An empty
    // folder falls back to c:\log\<name>, and the subfolder is appended below it.
    const Case cases[] = {
        {"c:\\log\\own", "", "c:\\log\\own\\2024-03-05.txt", "log/own/2024-03-05.txt"},
        {"c:\\log\\own\\", utf8ToGbk("子目录"), "c:\\log\\own\\" + utf8ToGbk("子目录") + "\\2024-03-05.txt",
         "log/own/子目录/2024-03-05.txt"},
        {"", "sub\\", "c:\\log\\Name\\sub\\2024-03-05.txt", "log/Name/sub/2024-03-05.txt"},
    };
    for (const Case& c : cases) {
        Text folder = c.folder;
        ASSERT_TRUE(logger.open("Name", &folder, c.subfolder)) << c.path;
        EXPECT_EQ(folder, c.path);
        EXPECT_EQ(readFile(local(c.local)), startLine("2024/3/5 9:7:3 45")) << c.local;
        logger.close();
    }
}

TEST_F(LoggerTest, OpenFailsWhenTheFileCannotBeMade) {
    Logger logger(clock());
    // A plain file named log/N stops the N folder from being made.
    writeFile(local("log/N"), "a file where the folder should be");
    Text folder = "";
    EXPECT_FALSE(logger.open("N", &folder));
    EXPECT_FALSE(logger.isOpen());
    EXPECT_EQ(folder, "") << "the folder argument is only set on success";

    // The file that is open stays open, and logPath still names it.
    ASSERT_TRUE(logger.open("K"));
    EXPECT_FALSE(logger.open("N"));
    EXPECT_TRUE(logger.isOpen());
    EXPECT_EQ(logger.logPath(), "c:\\log\\K\\2024-03-05.txt");
    EXPECT_TRUE(logger.writeLine("still here"));
    logger.close();

    // The day's file exists but cannot be opened for writing: a failure, not a success.
    fs::create_directories(local("log/M/2024-03-05.txt"));
    EXPECT_FALSE(logger.open("M"));
    EXPECT_FALSE(logger.isOpen());
}

// Whoever else may write the log folder cannot send the log elsewhere: a
// link at the day's file is not followed (its target is neither made
// writable nor appended to), a FIFO there is refused without waiting.
TEST_F(LoggerTest, ALinkOrAFifoAtTheLogFileIsRefused) {
    const std::string target = local("elsewhere.txt");
    struct Case {
        const char* what;
        std::function<void(const std::string& at)> plant;
    };
    const Case cases[] = {
        {"a link to a read-only file", [&](const std::string& at) { fs::create_symlink(target, at); }},
        {"a dangling link", [&](const std::string& at) { fs::create_symlink(local("made-through-link.txt"), at); }},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the target and makes it read-only, so any write through the planted
        // entry would show in its content or its mode.
        writeFile(target, "untouched");
        ASSERT_EQ(::chmod(target.c_str(), 0400), 0);
        fs::create_directories(local("log/L"));
        const std::string at = local("log/L/2024-03-05.txt");
        // Clears whatever the previous case planted at the day's file.
        fs::remove(at);
        c.plant(at);
        Logger logger(clock());
        EXPECT_FALSE(logger.open("L"));
        // openFile with the drive-C path is refused as well, not only open by name.
        EXPECT_FALSE(logger.openFile("c:\\log\\L\\2024-03-05.txt"));
        EXPECT_FALSE(logger.isOpen());
        EXPECT_EQ(readFile(target), "untouched");
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read);
        // The dangling link's target must not come into being through the link.
        EXPECT_FALSE(fs::exists(local("made-through-link.txt")));
        // Restoring write permission lets the next case's writeFile replace the target.
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    }
}

}  // namespace
}  // namespace velmora
