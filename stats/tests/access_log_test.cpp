// The access log: lines parsed back field by field, whatever the client
// sent; the writer reopening after a rename (also from a signal handler),
// going on past a file that fails, and dropping rather than waiting when the
// disk does not keep up.
#include "stats/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support/temp_dir.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A log tool's reading of one line.
struct Parsed {
    std::string address, time, requestLine, referer, userAgent;
    int status = 0;
    int64_t bytes = -1;  // -1 for "-"
};

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
        } else if (s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[++i];
        }
    }
    return out;
}

std::optional<Parsed> parseLine(const std::string& line) {
    static const std::regex clf(
        R"re(^(\S+) - - \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$)re");
    std::smatch m;
    if (!std::regex_match(line, m, clf)) return std::nullopt;
    Parsed p;
    p.address = m[1];
    p.time = m[2];
    p.requestLine = unescape(m[3]);
    p.status = std::stoi(m[4]);
    p.bytes = m[5] == "-" ? -1 : std::stoll(m[5]);
    p.referer = m[6] == "-" ? "" : unescape(m[6]);
    p.userAgent = m[7] == "-" ? "" : unescape(m[7]);
    return p;
}

class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (saved) {
            ::setenv("TZ", saved->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    void zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    std::optional<std::string> saved;
};

using AccessLine = LocalZone;

TEST_F(AccessLine, FieldsComeBackWhateverTheClientSent) {
    zone("CST-8");
    const int64_t t = 1709600823;  // 2024-03-05 01:07:03 UTC
    static constexpr char kOdd[] = "GET /gx/\xb2\xe2\xca\xd4/\"sfgx\\\t\r\0x HTTP/1.1";
    const AccessRecord records[] = {
        {"127.0.0.1", t, "GET /gx/demo/sfgx HTTP/1.1", 200, 1, "", "curl/7.88.1"},
        {"10.1.2.3", t, "GET /app.zip HTTP/1.1", 206, 1048576, "http://example.com/a b", "Wget/1.21.3"},
        {"::1", t, "GET /app.zip HTTP/1.1", 304, 0, "", ""},
        // A request line with quotes, backslashes, raw GBK, a tab, a CR and
        // a NUL; a user agent in UTF-8; a referer of quotes only.
        {"127.0.0.1", t, std::string(kOdd, sizeof kOdd - 1), 200, 10,
         "\"\"", "\xe6\xb5\x8b\xe8\xaf\x95 client \"1.0\""},
        {"", t, "", 400, 0, "-", "\x7f"},
    };
    for (const AccessRecord& r : records) {
        SCOPED_TRACE(r.requestLine);
        const std::string line = formatAccessLine(r);
        ASSERT_EQ(line.back(), '\n');
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        for (unsigned char c : line.substr(0, line.size() - 1)) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
        const auto p = parseLine(line.substr(0, line.size() - 1));
        ASSERT_TRUE(p.has_value()) << line;
        EXPECT_EQ(p->address, r.clientAddress.empty() ? "-" : r.clientAddress);
        EXPECT_EQ(p->time, "05/Mar/2024:09:07:03 +0800");
        EXPECT_EQ(p->requestLine, r.requestLine.empty() ? "-" : r.requestLine);
        EXPECT_EQ(p->status, r.status);
        EXPECT_EQ(p->bytes, r.bytes > 0 ? r.bytes : -1);
        // A referer of "-" and none read the same, as in every such log.
        EXPECT_EQ(p->referer, r.referer == "-" ? "" : r.referer);
        EXPECT_EQ(p->userAgent, r.userAgent);
    }
    EXPECT_EQ(formatAccessLine(records[0]),
              "127.0.0.1 - - [05/Mar/2024:09:07:03 +0800] \"GET /gx/demo/sfgx HTTP/1.1\" 200 1 \"-\" \"curl/7.88.1\"\n");
    // West of Greenwich, and across a change of date.
    zone("EST5");
    EXPECT_NE(formatAccessLine(records[0]).find("[04/Mar/2024:20:07:03 -0500]"), std::string::npos);
    zone("NPT-5:45");
    EXPECT_NE(formatAccessLine(records[0]).find("[05/Mar/2024:06:52:03 +0545]"), std::string::npos);
}

AccessRecord record(int i) {
    return AccessRecord{"127.0.0.1", 1709600823 + i, "GET /gx/demo/sfgx?n=" + std::to_string(i) + " HTTP/1.1",
                        200, 1, "", "test"};
}

class Writer : public ::testing::Test {
protected:
    fs::path path() const { return tmp.path() / "access.log"; }
    AccessLog::Report collect() {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> hold(mutex);
            messages.push_back(m);
        };
    }
    std::vector<std::string> said() {
        std::lock_guard<std::mutex> hold(mutex);
        return messages;
    }
    TempDir tmp;
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST_F(Writer, EveryLineFromSeveralThreadsReachesTheFile) {
    AccessLog log(FsPath(path().string()), collect());
    ASSERT_TRUE(log.start());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) EXPECT_TRUE(log.submit(record(t * 1000 + i)));
        });
    }
    for (auto& t : threads) t.join();
    log.stop();
    EXPECT_EQ(log.counters().written, 1000u);
    const std::vector<std::string> lines = linesOf(fileBytes(path()));
    ASSERT_EQ(lines.size(), 1000u);
    std::set<std::string> targets;
    for (const std::string& l : lines) {
        const auto p = parseLine(l);
        ASSERT_TRUE(p.has_value()) << l;
        targets.insert(p->requestLine);
    }
    EXPECT_EQ(targets.size(), 1000u);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(said().empty());
    EXPECT_FALSE(log.submit(record(0)));  // stopped: dropped, not queued
}

// Lines are only ever added: a log that already has lines keeps them, and
// two writers on one file (a restart's new log while the old one finishes)
// lose none of each other's lines.
TEST_F(Writer, AnExistingLogIsContinuedAndSharedNeverOverwritten) {
    const std::string earlier = "an earlier line\n";
    {
        std::ofstream(path(), std::ios::binary) << earlier;
    }
    AccessLog first(FsPath(path().string()), collect());
    AccessLog second(FsPath(path().string()), collect());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    for (int i = 0; i < 3; ++i) first.submit(record(i));
    first.stop();
    for (int i = 3; i < 5; ++i) second.submit(record(i));
    second.stop();

    std::string expected = earlier;
    for (int i = 0; i < 5; ++i) expected += formatAccessLine(record(i));
    EXPECT_EQ(fileBytes(path()), expected);
    EXPECT_TRUE(said().empty());
}

AccessLog* signalledLog = nullptr;
void onSignal(int) { signalledLog->requestReopen(); }

TEST_F(Writer, ReopensAfterLogrotateRenamedTheFile) {
    AccessLog log(FsPath(path().string()), collect());
    ASSERT_TRUE(log.start());
    for (int i = 0; i < 10; ++i) log.submit(record(i));
    ASSERT_TRUE(waitFor([&] { return log.counters().written == 10; }));
    fs::rename(path(), tmp.path() / "access.log.1");
    // Until told, the writer goes on in the renamed file.
    for (int i = 10; i < 15; ++i) log.submit(record(i));
    ASSERT_TRUE(waitFor([&] { return log.counters().written == 15; }));
    // Told from a signal handler, as the program does on SIGUSR1.
    signalledLog = &log;
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGUSR1, &sa, &old);
    ::raise(SIGUSR1);
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(waitFor([&] { return log.counters().reopens == 1; }));
    for (int i = 15; i < 20; ++i) log.submit(record(i));
    log.stop();
    EXPECT_EQ(linesOf(fileBytes(tmp.path() / "access.log.1")).size(), 15u);
    const std::vector<std::string> fresh = linesOf(fileBytes(path()));
    ASSERT_EQ(fresh.size(), 5u);
    EXPECT_EQ(parseLine(fresh[0])->requestLine, record(15).requestLine);
}

// A device, a FIFO: what the program's own opening refuses, opened as
// stand-ins for a disk that is full or slow.
AccessLog::Opener openAsItIs(const std::string& path) {
    return [path](std::string* why) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd.valid() && why) *why = std::strerror(errno);
        return fd;
    };
}

TEST_F(Writer, AFullDiskCostsLinesAndIsSaidOnce) {
    AccessLog log(FsPath("/dev/full"), collect(), AccessLog::kDefaultQueueLines, openAsItIs("/dev/full"));
    ASSERT_TRUE(log.start());
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(log.submit(record(i)));
        ASSERT_TRUE(waitFor([&] { return log.counters().lost == static_cast<uint64_t>(10 * (round + 1)); }));
    }
    log.stop();
    EXPECT_EQ(log.counters().written, 0u);
    ASSERT_EQ(said().size(), 1u);
    EXPECT_NE(said()[0].find("No space left on device"), std::string::npos) << said()[0];
}

// A link or a FIFO at the log's place, at the start or swapped in before a
// reopen: refused with a message and never followed or waited on; a file
// that a dangling link names is not made, and the log keeps the file it has.
TEST_F(Writer, ALinkOrAFifoAtTheLogsPlaceIsRefusedWithoutWaiting) {
    const fs::path target = tmp.path() / "target";
    const fs::path made = tmp.path() / "made-through-link";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&] { fs::create_symlink(target, path()); }, "symbolic link"},
        {"a dangling link", [&] { fs::create_symlink(made, path()); }, "symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(target) << "untouched\n";
        fs::remove(path());
        fs::remove(tmp.path() / "access.log.1");
        {
            // At the start.
            c.plant();
            AccessLog log(FsPath(path().string()), collect());
            EXPECT_FALSE(log.start());
            ASSERT_FALSE(said().empty());
            EXPECT_NE(said().back().find(c.message), std::string::npos) << said().back();
            log.submit(record(0));
            log.stop();
        }
        fs::remove(path());
        {
            // Swapped in after logrotate's rename, before the reopen.
            AccessLog log(FsPath(path().string()), collect());
            ASSERT_TRUE(log.start());
            log.submit(record(1));
            ASSERT_TRUE(waitFor([&] { return log.counters().written == 1; }));
            fs::rename(path(), tmp.path() / "access.log.1");
            c.plant();
            log.requestReopen();
            ASSERT_TRUE(waitFor([&] { return log.counters().reopens == 1; }));
            EXPECT_NE(said().back().find(c.message), std::string::npos) << said().back();
            log.submit(record(2));
            log.stop();
            // The old file, still open, took the line.
            EXPECT_EQ(linesOf(fileBytes(tmp.path() / "access.log.1")).size(), 2u);
        }
        EXPECT_EQ(fileBytes(target), "untouched\n");
        EXPECT_FALSE(fs::exists(made));
    }
}

TEST_F(Writer, AFileThatCannotBeOpenedCostsLinesUntilItCan) {
    const fs::path folder = tmp.path() / "logs";
    AccessLog log(FsPath((folder / "access.log").string()), collect());
    EXPECT_FALSE(log.start());
    ASSERT_EQ(said().size(), 1u);
    EXPECT_NE(said()[0].find("cannot open the access log"), std::string::npos) << said()[0];
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(log.submit(record(i)));
    ASSERT_TRUE(waitFor([&] { return log.counters().lost == 5; }));
    fs::create_directory(folder);
    for (int i = 5; i < 8; ++i) EXPECT_TRUE(log.submit(record(i)));
    ASSERT_TRUE(waitFor([&] { return log.counters().written == 3; }));
    log.stop();
    EXPECT_EQ(linesOf(fileBytes(folder / "access.log")).size(), 3u);
    ASSERT_EQ(said().size(), 2u);
    EXPECT_NE(said()[1].find("takes lines again"), std::string::npos) << said()[1];
}

TEST_F(Writer, ADiskThatDoesNotKeepUpDropsLinesInsteadOfWaiting) {
    // A FIFO stands in for a disk that stalls: the writer blocks in write()
    // once the pipe is full, until the test reads.
    const fs::path fifo = tmp.path() / "slow.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    constexpr size_t kQueue = 100;
    AccessLog log(FsPath(fifo.string()), collect(), kQueue, openAsItIs(fifo.string()));
    ASSERT_TRUE(log.start());
    AccessRecord big = record(0);
    big.userAgent.assign(2000, 'u');
    uint64_t accepted = 0;
    bool turnedAway = false;
    for (int i = 0; i < 100000 && !turnedAway; ++i) {
        if (log.submit(big)) {
            ++accepted;
        } else {
            turnedAway = true;
        }
    }
    ASSERT_TRUE(turnedAway);
    EXPECT_GE(log.counters().dropped, 1u);
    EXPECT_GE(accepted, kQueue);
    // Reading lets the writer go on; every accepted line arrives.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto lineCount = [&] { return static_cast<uint64_t>(std::count(got.begin(), got.end(), '\n')); };
    while (lineCount() < accepted && std::chrono::steady_clock::now() < deadline) {
        pollfd p{reader.get(), POLLIN, 0};
        ::poll(&p, 1, 100);
        char buf[65536];
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(lineCount(), accepted);
    log.stop();
    EXPECT_EQ(log.counters().written, accepted);
    EXPECT_EQ(log.counters().lost, 0u);
}

}  // namespace
}  // namespace velmora
