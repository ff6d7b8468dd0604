// The statistics, the metrics page and the access log of the real program:
// the options switch them on, the counts outlive a restart and a kill, a
// damaged statistics file is set aside, SIGUSR1 opens the log again.
#include <gtest/gtest.h>
#include <algorithm>

#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text_codec.h"
#include "platform/unique_fd.h"
#include "projects/project_table_file.h"
#include "stats/stats_file.h"
#include "store/mem_database.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;

std::set<std::string> lineSet(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

// Runs a shell command; its exit status and output.
std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// One line of the access log, its fields taken apart.
struct LogLine {
    std::string client, time, request, status, bytes, referer, agent;
};

std::vector<LogLine> parseAccessLog(const std::string& text) {
    // Combined Log Format; inside quotes only escaped quotes and backslashes.
    static const std::regex line(
        R"re(^(\S+) - - \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-) "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"$)re");
    std::vector<LogLine> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            ADD_FAILURE() << "not a Combined Log Format line: " << l;
            continue;
        }
        out.push_back(LogLine{m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
    }
    return out;
}

// The local time of a log line ("05/Mar/2024:09:07:03 +0800") in seconds
// since the epoch; -1 when it does not read so.
int64_t logTime(const std::string& text) {
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), "%d/%b/%Y:%H:%M:%S", &tm);
    if (!rest || rest[0] != ' ' || (rest[1] != '+' && rest[1] != '-') || std::strlen(rest) != 6) return -1;
    const int offset = std::stoi(std::string(rest + 2, 2)) * 3600 + std::stoi(std::string(rest + 4, 2)) * 60;
    return static_cast<int64_t>(::timegm(&tm)) - (rest[1] == '+' ? offset : -offset);
}

class StatsE2e : public ::testing::Test {
protected:
    void SetUp() override {
        dataHome_ = (tmp_.path() / "data").string();
        setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        fs::create_directories(fs::path(projectTableFile().str()).parent_path());
        MemDatabase db;
        ASSERT_TRUE(db.create(projectTableColumns()));
        ASSERT_TRUE(db.addRecord({"1", "demo", "1", "1.0.7", "http://dl.example/demo.zip", "DATA"}));
        ASSERT_TRUE(db.addRecord({"2", utf8ToGbk("测试"), "0", "2.0", "", ""}));
        ASSERT_TRUE(db.save(projectTableFile(), ""));
        publicDir_ = tmp_.path() / "public";
        fs::create_directories(publicDir_);
    }

    // Starts the server on a free port with `extra` options; waits for its
    // serving line.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& extra) {
        port_ = pickFreePort();
        std::vector<std::string> args = {"--headless", "--port", std::to_string(port_), "--public-dir",
                                         publicDir_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<ChildProcess>(VELMORA_SERVER_EXE, args,
                                                    std::vector<std::string>{"XDG_DATA_HOME=" + dataHome_});
        EXPECT_TRUE(child->started());
        std::optional<std::string> line = child->readLine(kDeadlineMs);
        EXPECT_TRUE(line) << child->err();
        return child;
    }

    fs::path statsFile() const { return statsFileBeside(projectTableFile()).str(); }

    // The counts of all days in the file now; empty when there is none.
    DayCounts savedTotals() const {
        const StatsFileRead read = readStatsFile(FsPath(statsFile().string()));
        return read.state == StatsFileState::Loaded ? read.history.total : DayCounts{};
    }
    // Waits until the saved sfgx count of demo is `n` (the saver runs every second).
    bool waitForSavedChecks(uint64_t n) const {
        for (int tries = 0; tries < 1500; ++tries) {
            const DayCounts t = savedTotals();
            if (t.projects.count("demo") && t.projects.at("demo")[QueryKey::Sfgx] == n) return true;
            ::usleep(20'000);  // polling the saver's file, bounded by the tries
        }
        return false;
    }
    void ask(int times, const std::string& target, const std::string& body) {
        for (int i = 0; i < times; ++i) {
            std::optional<HttpReply> reply = httpGet(port_, target);
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(reply->body, body) << target;
        }
    }

    TempDir tmp_;
    std::string dataHome_;
    fs::path publicDir_;
    int port_ = 0;
};

TEST_F(StatsE2e, TheMetricsPageIsServedOnItsOwnAddressAndReadByAPrometheusParser) {
    const int metricsPort = pickFreePort();
    auto child = start({"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
    std::optional<std::string> line = child->readLine(kDeadlineMs);
    ASSERT_TRUE(line) << child->err();
    EXPECT_EQ(*line, "metrics http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics");

    // One reload of the table, seen by the gauge.
    child->signal(SIGHUP);
    std::optional<HttpReply> page;
    for (int tries = 0; tries < 300; ++tries) {
        page = httpGet(metricsPort, "/metrics");
        ASSERT_TRUE(page);
        if (page->body.find("velmora_table_reloads_total 1") != std::string::npos) break;
        page.reset();
        ::usleep(20'000);  // polling the reload's effect, bounded by the tries
    }
    ASSERT_TRUE(page) << "the reload never showed on the page";
    EXPECT_NE(page->head.find("text/plain; version=0.0.4"), std::string::npos) << page->head;
    // The public port does not serve the page.
    std::optional<HttpReply> onPublic = httpGet(port_, "/metrics");
    ASSERT_TRUE(onPublic);
    EXPECT_EQ(onPublic->body.find("velmora_"), std::string::npos);

    const fs::path pageFile = tmp_.path() / "metrics.txt";
    std::ofstream(pageFile, std::ios::binary) << page->body;
    const fs::path script = tmp_.path() / "parse.py";
    std::ofstream(script) << R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1], encoding='utf-8').read()):
    print('family', family.name, family.type, 'help' if family.documentation else 'nohelp')
    for s in family.samples:
        if not s.name.startswith('velmora_uptime'):
            print('sample', s.name, ' '.join(k + '=' + s.labels[k] for k in sorted(s.labels)), float(s.value))
)";
    const auto [status, out] = shell("/usr/bin/python3 " + script.string() + " " + pageFile.string());
    ASSERT_EQ(status, 0) << out;
    const std::set<std::string> parsed = lineSet(out);
    for (const char* expected : {
             "family velmora_connections gauge help",
             "family velmora_free_slots gauge help",
             "family velmora_uptime_seconds gauge help",
             "family velmora_table_reloads counter help",
             "sample velmora_table_reloads_total  1.0",
         }) {
        EXPECT_TRUE(parsed.count(expected)) << expected << "\n" << out;
    }
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
}

TEST_F(StatsE2e, TheMetricsListenerIsRefusedOnThePublicListenersAddress) {
    struct Case {
        std::string metrics;  // {port} stands for the public port
        int exit;
    };
    for (const Case& c : {Case{"127.0.0.1:{port}", 2}, Case{"0.0.0.0:{port}", 2}, Case{"localhost:9464", 2},
                          Case{"127.0.0.1:0", 2}}) {
        SCOPED_TRACE(c.metrics);
        port_ = pickFreePort();
        std::string metrics = c.metrics;
        if (const size_t at = metrics.find("{port}"); at != std::string::npos) {
            metrics.replace(at, 6, std::to_string(port_));
        }
        ChildProcess child(VELMORA_SERVER_EXE,
                           {"--headless", "--port", std::to_string(port_), "--metrics", metrics},
                           {"XDG_DATA_HOME=" + dataHome_});
        EXPECT_EQ(child.wait(kDeadlineMs), c.exit) << child.err();
        EXPECT_NE(child.err().find("--metrics"), std::string::npos) << child.err();
        EXPECT_EQ(child.out().find("serving"), std::string::npos) << child.out();
    }
}

// A scripted mix of update queries against the real server, counted exactly
// per project and key; unknown projects and keys apart and without names.
TEST_F(StatsE2e, UpdateQueriesAreCountedPerProjectAndKey) {
    auto child = start({"--stats-interval", "1"});
    const std::string ceshi = "/gx/%E6%B5%8B%E8%AF%95/";
    ask(3, "/gx/demo/sfgx", "1");
    ask(1, "/gx/demo/zxbbh", "1.0.7");
    ask(2, "/gx/demo/gxwj", "DATA");
    ask(1, ceshi + "gxdz", "");
    ask(2, "/gx/nobody/sfgx", utf8ToGbk("项目不存在"));
    ask(1, "/gx/%E6%B2%A1%E6%9C%89/gxwj", utf8ToGbk("项目不存在"));
    {
        // An unknown key gets no answer: it is counted all the same.
        TestClient client;
        ASSERT_TRUE(client.connect(port_));
        ASSERT_TRUE(client.send("GET /gx/demo/SFGX HTTP/1.1\r\nHost: t\r\n\r\n"));
        for (int tries = 0; tries < 1500; ++tries) {
            const DayCounts t = savedTotals();
            if (t.projects.count("demo") && t.projects.at("demo").unknownKey == 1) break;
            ::usleep(20'000);  // polling the saver's file, bounded by the tries
        }
    }
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait(kDeadlineMs), 0) << child->err();

    const StatsFileRead read = readStatsFile(FsPath(statsFile().string()));
    ASSERT_EQ(read.state, StatsFileState::Loaded) << read.why;
    ProjectCounts demo;
    demo.queries = {3, 1, 0, 2};
    demo.gxwjBytes = 8;
    demo.unknownKey = 1;
    ProjectCounts other;
    other.queries = {0, 0, 1, 0};
    DayCounts expected;
    expected.projects["demo"] = demo;
    expected.projects[utf8ToGbk("测试")] = other;
    expected.unknownProjects = 3;
    EXPECT_EQ(read.history.total, expected);
    ASSERT_EQ(read.history.days.size(), 1u);  // all of it today
    EXPECT_EQ(read.history.days.begin()->second, expected);
}

// The counts go on after a restart; a kill -9 loses at most what came after
// the last save (an interval, here a second).
TEST_F(StatsE2e, CountsSurviveARestartAndAKillLosesAtMostTheLastInterval) {
    auto first = start({"--stats-interval", "1"});
    ask(3, "/gx/demo/sfgx", "1");
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait(kDeadlineMs), 0) << first->err();
    ASSERT_TRUE(waitForSavedChecks(3));

    auto second = start({"--stats-interval", "1"});
    ask(2, "/gx/demo/sfgx", "1");
    ASSERT_TRUE(waitForSavedChecks(5)) << "the running server never saved its counts";
    second->signal(SIGKILL);
    second->wait(kDeadlineMs);
    EXPECT_EQ(savedTotals().projects.at("demo")[QueryKey::Sfgx], 5u);

    auto third = start({"--stats-interval", "1"});
    ask(1, "/gx/demo/sfgx", "1");
    third->signal(SIGTERM);
    ASSERT_EQ(third->wait(kDeadlineMs), 0) << third->err();
    EXPECT_EQ(savedTotals().projects.at("demo")[QueryKey::Sfgx], 6u);
    EXPECT_EQ(savedTotals().projects.at("demo")[QueryKey::Zxbbh], 0u);
}

// SIGUSR1 opens the access log by its name again (logrotate renamed it) and
// does not stop the server; a log that cannot be written costs no answers.
TEST_F(StatsE2e, TheAccessLogIsReopenedOnSigusr1AndAFailingOneCostsNoAnswers) {
    const fs::path log = tmp_.path() / "access.log";
    {
        auto child = start({"--access-log", log.string()});
        ASSERT_TRUE(fs::exists(log));
        ask(1, "/gx/demo/zxbbh", "1.0.7");
        for (int tries = 0; tries < 1500 && fileBytes(log).empty(); ++tries) {
            ::usleep(20'000);  // polling for the writer's line, bounded by the tries
        }
        fs::rename(log, tmp_.path() / "access.log.1");
        child->signal(SIGUSR1);
        for (int tries = 0; tries < 1500 && !fs::exists(log); ++tries) {
            ::usleep(20'000);  // polling for the new file, bounded by the tries
        }
        EXPECT_TRUE(fs::exists(log)) << "no new file after SIGUSR1";
        ask(1, "/gx/demo/sfgx", "1");  // still serving
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
        // Each line in the file that had the name when it was written.
        const std::vector<LogLine> old = parseAccessLog(fileBytes(tmp_.path() / "access.log.1"));
        const std::vector<LogLine> fresh = parseAccessLog(fileBytes(log));
        ASSERT_EQ(old.size(), 1u);
        EXPECT_EQ(old[0].request, "GET /gx/demo/zxbbh HTTP/1.1");
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].request, "GET /gx/demo/sfgx HTTP/1.1");
    }
    const fs::path readOnly = tmp_.path() / "ro";
    fs::create_directories(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    // A log that takes no lines once open costs lines, never answers: the
    // server runs where no file may grow (a full disk to it; the log must be
    // a regular file, so no device stands in).
    {
        port_ = pickFreePort();
        const std::string full = (tmp_.path() / "full.log").string();
        ChildProcess child("/bin/bash",
                           {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", VELMORA_SERVER_EXE, "--headless",
                            "--port", std::to_string(port_), "--access-log", full},
                           {"XDG_DATA_HOME=" + dataHome_});
        ASSERT_TRUE(child.readLine(kDeadlineMs)) << child.err();
        ask(5, "/gx/demo/sfgx", "1");
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(kDeadlineMs), 0) << child.err();
        EXPECT_EQ(fileBytes(full), "");
    }
    // One that cannot be opened at the start ends the program before its
    // serving line. root writes through missing permissions; a missing
    // folder fails for everyone.
    const std::string unopenable = ::geteuid() == 0 ? (tmp_.path() / "gone" / "access.log").string()
                                                    : (readOnly / "access.log").string();
    {
        ChildProcess child(VELMORA_SERVER_EXE, {"--headless", "--port", std::to_string(pickFreePort()),
                                                "--access-log", unopenable},
                           {"XDG_DATA_HOME=" + dataHome_});
        EXPECT_EQ(child.wait(kDeadlineMs), 1) << child.err();
        EXPECT_EQ(child.out(), "");
        EXPECT_NE(child.err().find("--access-log: cannot open the access log " + unopenable), std::string::npos)
            << child.err();
    }
    fs::permissions(readOnly, fs::perms::owner_all);
}

// A scripted mix of public-file requests against the real server: every
// 200, 206 and 304 answer, the bytes and the finished downloads counted
// exactly per file, and each answered request's access-log line read back
// field by field.
TEST_F(StatsE2e, PublicFileAnswersAreCountedAndEveryAnswerIsLogged) {
    std::string app(100000, '\0');
    for (size_t i = 0; i < app.size(); ++i) app[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(publicDir_ / "app.zip", std::ios::binary) << app;
    // Larger than loopback's socket buffers: a client that stops reading
    // gets only part of it.
    {
        std::ofstream big(publicDir_ / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 64; ++i) big << block;
    }
    const fs::path log = tmp_.path() / "access.log";
    const int64_t before = std::time(nullptr);
    auto child = start({"--access-log", log.string()});

    std::optional<HttpReply> first = httpGet(port_, "/app.zip");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->body, app);
    const size_t at = first->head.find("ETag: ");
    ASSERT_NE(at, std::string::npos);
    const std::string tag = first->head.substr(at + 6, first->head.find("\r\n", at) - at - 6);

    struct Ask {
        std::string method, target, headers;
        int status;
        std::string body;
    };
    const std::string quoteAgent = "odd \"agent\"\x01";
    const std::vector<Ask> asks = {
        {"GET", "/app.zip", "Referer: http://example.com/dl\r\nUser-Agent: " + quoteAgent + "\r\n", 200, app},
        {"GET", "/app.zip?v=2", "", 200, app},
        {"GET", "/app.zip", "If-None-Match: " + tag + "\r\n", 304, ""},
        {"GET", "/app.zip", "Range: bytes=60000-\r\n", 206, app.substr(60000)},
        {"GET", "/app.zip", "Range: bytes=0-999\r\n", 206, app.substr(0, 1000)},
        {"HEAD", "/app.zip", "", 200, ""},
        {"GET", "/app.zip", "Range: bytes=999999-\r\n", 416, ""},
        {"GET", "/gx/demo/sfgx", "", 200, "1"},
    };
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.method + " " + a.target + " " + a.headers);
        std::optional<HttpReply> reply = httpGet(port_, a.target, a.method, a.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, a.status);
        EXPECT_EQ(reply->body, a.body);
    }
    // A download given up after its first megabyte.
    size_t cutAfter = 0;
    {
        TestClient client;
        ASSERT_TRUE(client.connect(port_));
        ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::optional<std::string> some = client.readExactly(1 << 20);
        ASSERT_TRUE(some);
        cutAfter = some->size();
    }
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait(kDeadlineMs), 0) << child->err();
    const int64_t after = std::time(nullptr);

    const StatsFileRead read = readStatsFile(FsPath(statsFile().string()));
    ASSERT_EQ(read.state, StatsFileState::Loaded) << read.why;
    const DayCounts& total = read.history.total;
    ASSERT_EQ(total.files.size(), 2u);
    FileCounts expectedApp;
    expectedApp.whole = 4;        // three GETs and a HEAD
    expectedApp.ranges = 2;
    expectedApp.notModified = 1;
    expectedApp.bytes = 3 * 100000 + 40000 + 1000;
    expectedApp.finished = 4;     // three whole downloads and the resumed one
    EXPECT_EQ(total.files.at("app.zip"), expectedApp);
    const FileCounts& big = total.files.at("big.bin");
    EXPECT_EQ(big.whole, 1u);
    EXPECT_EQ(big.finished, 0u);
    EXPECT_GE(big.bytes, cutAfter - 200);  // the first megabyte less the head
    EXPECT_LT(big.bytes, 64u << 20);
    EXPECT_EQ(total.projects.at("demo")[QueryKey::Sfgx], 1u);

    const std::vector<LogLine> lines = parseAccessLog(fileBytes(log));
    struct Expected {
        std::string request, status, bytes, referer, agent;
    };
    const std::vector<Expected> expected = {
        {"GET /app.zip HTTP/1.1", "200", "100000", "-", "-"},
        {"GET /app.zip HTTP/1.1", "200", "100000", "http://example.com/dl", "odd \\\"agent\\\"\\x01"},
        {"GET /app.zip?v=2 HTTP/1.1", "200", "100000", "-", "-"},
        {"GET /app.zip HTTP/1.1", "304", "-", "-", "-"},
        {"GET /app.zip HTTP/1.1", "206", "40000", "-", "-"},
        {"GET /app.zip HTTP/1.1", "206", "1000", "-", "-"},
        {"HEAD /app.zip HTTP/1.1", "200", "-", "-", "-"},
        {"GET /app.zip HTTP/1.1", "416", "-", "-", "-"},
        {"GET /gx/demo/sfgx HTTP/1.1", "200", "1", "-", "-"},
        {"GET /big.bin HTTP/1.1", "200", std::to_string(big.bytes), "-", "-"},
    };
    ASSERT_EQ(lines.size(), expected.size()) << fileBytes(log);
    // A line is written once its answer is out, and the client's next
    // request may be answered (and logged) before that: the lines are
    // compared as a set, each exactly once.
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (const LogLine& l : lines) {
        SCOPED_TRACE(l.request);
        EXPECT_EQ(l.client, "127.0.0.1");
        const int64_t when = logTime(l.time);
        EXPECT_GE(when, before) << l.time;
        EXPECT_LE(when, after) << l.time;
        got.push_back(l.request + " | " + l.status + " | " + l.bytes + " | " + l.referer + " | " + l.agent);
    }
    for (const Expected& e : expected) {
        want.push_back(e.request + " | " + e.status + " | " + e.bytes + " | " + e.referer + " | " + e.agent);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(StatsE2e, ADamagedStatisticsFileIsSetAsideAndTheServerStarts) {
    const std::string junk = "velmora-update-stats 1\ntotal\nu 7\n";  // cut short: no end line
    std::ofstream(statsFile(), std::ios::binary) << junk;
    auto child = start({"--stats-interval", "1"});
    std::optional<HttpReply> reply = httpGet(port_, "/gx/demo/sfgx");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "1");
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
    EXPECT_NE(child->err().find(statsFile().string()), std::string::npos) << child->err();

    std::vector<fs::path> setAside;
    for (const auto& entry : fs::directory_iterator(statsFile().parent_path())) {
        if (entry.path().filename().string().starts_with(statsFile().filename().string() + ".damaged-")) {
            setAside.push_back(entry.path());
        }
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(fileBytes(setAside[0]), junk);  // kept as it was, for whoever wants to look
    const StatsFileRead now = readStatsFile(FsPath(statsFile().string()));
    ASSERT_EQ(now.state, StatsFileState::Loaded) << now.why;  // counting started afresh
    EXPECT_EQ(now.history.total.unknownProjects, 0u);
    EXPECT_EQ(now.history.total.projects.at("demo")[QueryKey::Sfgx], 1u);
}

// However a client spells the path of a public file, the answer counts
// under the file's one name: respelling cannot add names to the memory,
// the statistics file or the metrics page.
TEST_F(StatsE2e, EverySpellingOfAPublicFileCountsUnderOneName) {
    std::ofstream(publicDir_ / "app.zip", std::ios::binary) << "zip";
    fs::create_directories(publicDir_ / "sub");
    std::ofstream(publicDir_ / "sub" / "a.txt", std::ios::binary) << "a";
    auto child = start({"--stats-interval", "1"});
    constexpr int kSpellings = 300;
    for (int i = 0; i < kSpellings; ++i) {
        std::string target = "/";
        for (int k = 0; k < i % 17; ++k) target += "./";
        target += i % 2 ? "." : "%2e";
        for (int k = 0; k <= i / 17; ++k) target += "/";
        target += "app.zip";
        std::optional<HttpReply> reply = httpGet(port_, target, "HEAD");
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 200) << target;
    }
    std::optional<HttpReply> sub = httpGet(port_, "/sub/.//./a.txt");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->body, "a");
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
    const DayCounts total = savedTotals();
    ASSERT_EQ(total.files.size(), 2u);
    EXPECT_EQ(total.files.at("app.zip").whole, static_cast<uint64_t>(kSpellings));
    EXPECT_EQ(total.files.at("sub/a.txt").whole, 1u);
}

// Temporary files that saves ended by a crash left beside the table (the
// table's and the statistics') go at a server start and with every project
// command, also one that changes nothing; a save under way (its temporary
// file locked) keeps its own.
TEST_F(StatsE2e, LeftoversOfCrashedSavesGoAtAStartAndWithEveryCommand) {
    const fs::path folder = statsFile().parent_path();
    const fs::path locked = folder / "update-stats.txt.tmp-running";
    std::ofstream(locked) << "a save under way";
    UniqueFd held(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    auto plant = [&] {
        std::ofstream(folder / "sjk.dll.tmp-AbC123") << "half a table";
        std::ofstream(folder / "update-stats.txt.tmp-1-x") << "half the counts";
    };
    auto leftovers = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string n = e.path().filename().string();
            if (n.find(".tmp-") != std::string::npos) names.insert(n);
        }
        return names;
    };
    const std::set<std::string> onlyTheRunningSave = {"update-stats.txt.tmp-running"};
    plant();
    auto child = start({});
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
    EXPECT_EQ(leftovers(), onlyTheRunningSave);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"project", "list"}, {"project", "show", "demo"}, {"project", "stats"}}) {
        SCOPED_TRACE(command[1]);
        plant();
        ChildProcess run(VELMORA_SERVER_EXE, command, {"XDG_DATA_HOME=" + dataHome_});
        EXPECT_EQ(run.wait(kDeadlineMs), 0) << run.err();
        EXPECT_EQ(leftovers(), onlyTheRunningSave);
    }
}

}  // namespace
}  // namespace velmora
