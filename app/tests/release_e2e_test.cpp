// Staged releases, widening, completing, aborting and rollbacks through the
// real program: the project commands change the files beside the table, the
// running server answers the change within a second, each client (told
// apart by its loopback source address) gets all four keys from one
// release, and every refusal leaves table and history byte for byte alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "projects/sha256.h"
#include "service/release_choice.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Every wait for a child process and every read of a server line gives up after 30 s, so a stalled
// server fails the test instead of hanging it.
constexpr int kDeadlineMs = 30000;
// Asked in this order by askAs, which pairs index k with the fields flag, version, address and
// data of Values, so the order here must match that struct.
const std::vector<std::string> kKeys = {"sfgx", "zxbbh", "gxdz", "gxwj"};

// 200 clients, 127.0.1.1 and on.
std::vector<std::string> clients() {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) out.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
    return out;
}

// One client's answers to the four keys, and also the four values each of the two releases is made
// of.
struct Values {
    std::string flag, version, address, data;
};

class ReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        dataDir_ = (tmp_.path() / "data").string();
        folder_ = fs::path(dataDir_) / "To configure" / "自动更新服务器";
        // The explicit length keeps the bytes after the embedded NUL; without it the string would
        // end after "OLD". next_ is 300000 'Z' bytes plus "\0NEW", 300004 bytes, so the data key
        // must come back byte for byte.
        old_ = {"1", "1.0", "http://dl/1.0", std::string("OLD\0zip\xff", 8)};
        next_ = {"2", "2.0", "http://dl/2.0", std::string(300000, '\x5a') + std::string("\0NEW", 4)};
        writeFile(tmp_.path() / "old.bin", old_.data);
        writeFile(tmp_.path() / "next.bin", next_.data);
        // Adding the project makes release 1; the staged release in the tests below is then
        // release 2.
        ASSERT_EQ(command({"add", "demo", "--flag", old_.flag, "--version", old_.version, "--address", old_.address,
                           "--file", (tmp_.path() / "old.bin").string()}),
                  0);
    }

    void TearDown() override {
        // Tests that stop the server themselves reset server_, so this SIGTERM is sent only to a
        // server still running.
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait(kDeadlineMs), 0) << server_->err();
        }
    }

    void startServer(const std::vector<std::string>& extra = {}) {
        // Another program may take the free port before the server does:
        // then another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = pickFreePort();
            std::vector<std::string> args = {"--headless", "--data-dir", dataDir_, "--port", std::to_string(port_)};
            args.insert(args.end(), extra.begin(), extra.end());
            server_ = std::make_unique<ChildProcess>(VELMORA_SERVER_EXE, args, std::vector<std::string>{});
            if (waitFor("serving http://")) return;
            server_->wait(kDeadlineMs);
            if (server_->err().find("already in use") == std::string::npos) break;
        }
        const std::string why = server_->err();
        server_.reset();
        FAIL() << why;
    }

    // Waits for a line of the server's output holding `text`.
    bool waitFor(const std::string& text) {
        // Lines that do not match are read and dropped, so a later call sees only later output;
        // that is why the same "under way: 1" text can be awaited again after widening.
        for (;;) {
            std::optional<std::string> line = server_->readLine(kDeadlineMs);
            if (!line) return false;
            if (line->find(text) != std::string::npos) return true;
        }
    }

    // Runs the program's project commands against the same data folder; -1 when the child does not
    // finish within the deadline, and `out` gets standard output followed by standard error.
    int command(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> all = {"--data-dir", dataDir_, "project"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess c(VELMORA_SERVER_EXE, all, {});
        const int rc = c.wait(kDeadlineMs).value_or(-1);
        if (out) *out = c.out() + c.err();
        return rc;
    }

    // Stages all four of next_'s values and its file at the given share; the share is passed as
    // text, as on the command line.
    int stage(const std::string& percent) {
        return command({"release", "demo", "--percent", percent, "--flag", next_.flag, "--version", next_.version,
                        "--address", next_.address, "--file", (tmp_.path() / "next.bin").string()});
    }

    // What one client is answered for the four keys (sent from `peer` when
    // one is given, with `headers`).
    Values askAs(const std::string& client, const std::string& peer = {}, const std::string& headers = {}) {
        Values v;
        // The pointers line each key up with the field its answer goes into.
        std::string* into[] = {&v.flag, &v.version, &v.address, &v.data};
        for (size_t k = 0; k < kKeys.size(); ++k) {
            // Sent from `peer` when one is given, else from the client's own loopback address,
            // which is what the release choice sees.
            const std::optional<HttpReply> reply =
                httpGetFrom(peer.empty() ? client : peer, port_, "/gx/demo/" + kKeys[k], headers);
            *into[k] = reply ? reply->body : "(no answer)";
        }
        return v;
    }

    // All four values must match; a client with keys from two releases matches neither this nor
    // isOld.
    bool isNext(const Values& v) const {
        return v.flag == next_.flag && v.version == next_.version && v.address == next_.address && v.data == next_.data;
    }
    bool isOld(const Values& v) const {
        return v.flag == old_.flag && v.version == old_.version && v.address == old_.address && v.data == old_.data;
    }

    // The clients that got the staged release; fails the test for a client
    // whose keys came from different releases.
    std::set<std::string> clientsOnNext() {
        std::set<std::string> out;
        // Asks all 200 clients every key, so one call makes 800 requests.
        for (const std::string& c : clients()) {
            const Values v = askAs(c);
            const bool onNext = isNext(v);
            EXPECT_TRUE(isOld(v) || onNext) << c << " got flag " << v.flag << ", version " << v.version << ", address "
                                         << v.address << ", " << v.data.size() << " bytes";
            if (onNext) out.insert(c);
        }
        return out;
    }

    // The clients that the choice puts on release `number` at `percent`.
    static std::set<std::string> expectedOn(uint64_t number, int percent) {
        std::set<std::string> out;
        for (const std::string& c : clients()) {
            // Uses the same choice function as the server, with the project name and release
            // number, so the expected set needs no fixed list of addresses.
            if (getsStagedRelease(*parseIpAddress(c), "demo", number, percent)) out.insert(c);
        }
        return out;
    }

    // Raw bytes, so the refusal tests can show the files did not change at all.
    std::string tableBytes() { return fileBytes(folder_ / "sjk.dll"); }
    std::string historyBytes() { return fileBytes(folder_ / "sjk.dll.releases"); }

    TempDir tmp_;
    std::string dataDir_;
    fs::path folder_;
    Values old_;
    Values next_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(ReleaseTest, AStagedReleaseReachesItsShareWholeAndWideningOnlyAdds) {
    startServer();
    // Release 1 is the added project; the staged one is release 2.
    ASSERT_EQ(stage("10"), 0);
    // Waits for the server to report the staged set before asking, so no client is asked before
    // the change is answered.
    ASSERT_TRUE(waitFor("staged releases under way: 1"));
    const std::set<std::string> atTen = clientsOnNext();
    EXPECT_EQ(atTen, expectedOn(2, 10));
    // 10 % of 200 is 20; the bounds 5 and 40 leave room for the spread of the choice.
    EXPECT_GT(atTen.size(), 5u);
    EXPECT_LT(atTen.size(), 40u);
    // The table still holds the current release.
    std::string shown;
    ASSERT_EQ(command({"show", "demo"}, &shown), 0);
    EXPECT_NE(shown.find("version (zxbbh):   1.0"), std::string::npos) << shown;

    // Only the share changes; the staged values stay those given at staging.
    ASSERT_EQ(command({"release", "demo", "--percent", "50"}), 0);
    ASSERT_TRUE(waitFor("staged releases under way: 1"));
    const std::set<std::string> atFifty = clientsOnNext();
    EXPECT_EQ(atFifty, expectedOn(2, 50));
    // Each client chosen at 10 % must still be chosen at 50 %.
    for (const std::string& c : atTen) EXPECT_TRUE(atFifty.count(c)) << c << " lost the release when widening";
    // 50 % of 200 is 100, expected between 70 and 130.
    EXPECT_GT(atFifty.size(), 70u);
    EXPECT_LT(atFifty.size(), 130u);

    // Completed: the table holds it (saved before the history, so read
    // again before the staged set empties) and every client gets it.
    ASSERT_EQ(command({"release", "demo", "--complete"}), 0);
    ASSERT_TRUE(waitFor("staged releases under way: 0"));
    ASSERT_EQ(command({"show", "demo"}, &shown), 0);
    EXPECT_NE(shown.find("version (zxbbh):   2.0"), std::string::npos) << shown;
    EXPECT_EQ(clientsOnNext().size(), clients().size());
    std::string history;
    ASSERT_EQ(command({"history", "demo"}, &history), 0);
    // The history must list release 2 marked with "* " and with the source "staged".
    EXPECT_NE(history.find("* 2\t"), std::string::npos) << history;
    EXPECT_NE(history.find("\tstaged\t"), std::string::npos) << history;
}

// Behind a trusted proxy the choice follows the client the proxy names; a
// peer that is no trusted proxy is chosen by its own address, whatever
// X-Forwarded-For it sends.
TEST_F(ReleaseTest, BehindATrustedProxyTheForwardedClientIsChosen) {
    startServer({"--trusted-proxy", "127.0.0.1"});
    ASSERT_EQ(stage("50"), 0);
    ASSERT_TRUE(waitFor("staged releases under way: 1"));
    const std::set<std::string> expected = expectedOn(2, 50);
    std::set<std::string> throughProxy;
    for (const std::string& c : clients()) {
        // Every request comes from the trusted proxy address and names the real client in the
        // header.
        const Values v = askAs(c, "127.0.0.1", "X-Forwarded-For: " + c + "\r\n");
        EXPECT_TRUE(isNext(v) || isOld(v)) << c << " got keys of different releases";
        if (isNext(v)) throughProxy.insert(c);
    }
    EXPECT_EQ(throughProxy, expected);

    // Untrusted peers naming a client of the other half are not believed.
    const std::vector<std::string> all = clients();
    // At 50 % both halves are expected to be non-empty; one client of each is taken.
    const auto on = std::find_if(all.begin(), all.end(), [&](const std::string& c) { return expected.count(c) > 0; });
    const auto off = std::find_if(all.begin(), all.end(), [&](const std::string& c) { return expected.count(c) == 0; });
    ASSERT_TRUE(on != all.end() && off != all.end());
    // Sent from the client's own address, which is not the trusted proxy, so both headers naming
    // the other half are ignored and each client keeps its own choice.
    EXPECT_TRUE(isNext(askAs(*on, {}, "X-Forwarded-For: " + *off + "\r\nX-Real-IP: " + *off + "\r\n")));
    EXPECT_TRUE(isOld(askAs(*off, {}, "X-Forwarded-For: " + *on + "\r\nX-Real-IP: " + *on + "\r\n")));
}

TEST_F(ReleaseTest, AbortingPutsEveryClientBackOnTheCurrentRelease) {
    startServer();
    ASSERT_EQ(stage("50"), 0);
    ASSERT_TRUE(waitFor("staged releases under way: 1"));
    ASSERT_FALSE(clientsOnNext().empty());
    // Taken before the abort to show that aborting leaves the table untouched.
    const std::string table = tableBytes();
    ASSERT_EQ(command({"release", "demo", "--abort"}), 0);
    ASSERT_TRUE(waitFor("staged releases under way: 0"));
    EXPECT_TRUE(clientsOnNext().empty());
    EXPECT_EQ(tableBytes(), table);
    // The aborted release's update file is no longer kept.
    EXPECT_FALSE(fs::exists(folder_ / "sjk.dll.files" / sha256Hex(next_.data)));
}

TEST_F(ReleaseTest, ARollbackBringsTheFormerFileBackByteForByte) {
    // Run before the server starts: release 2 becomes current with version 2.0 and next's file.
    ASSERT_EQ(command({"set", "demo", "--version", "2.0", "--file", (tmp_.path() / "next.bin").string()}), 0);
    startServer();
    ASSERT_TRUE(askAs("127.0.0.1").data == next_.data);
    ASSERT_EQ(command({"rollback", "demo"}), 0);
    // The rollback is seen only after the server reports the reload.
    ASSERT_TRUE(waitFor("reloaded the project table"));
    const Values back = askAs("127.0.0.1");
    EXPECT_EQ(back.version, old_.version);
    EXPECT_TRUE(back.data == old_.data) << back.data.size() << " bytes";
    // And forward again by version.
    ASSERT_EQ(command({"rollback", "demo", "--to", "2.0"}), 0);
    ASSERT_TRUE(waitFor("reloaded the project table"));
    EXPECT_TRUE(askAs("127.0.0.1").data == next_.data);
    std::string history;
    ASSERT_EQ(command({"history", "demo", "--json"}, &history), 0);
    // Add made release 1, set release 2, the rollback 3 and the rollback to 2.0 release 4, so each
    // rollback adds a new release.
    EXPECT_NE(history.find("\"current\": 4"), std::string::npos) << history;
    EXPECT_NE(history.find("\"source\": \"rollback\""), std::string::npos) << history;
}

TEST_F(ReleaseTest, RefusalsChangeNothing) {
    // No server runs here; staging first makes the first cases meet a staged release.
    ASSERT_EQ(stage("10"), 0);
    writeFile(tmp_.path() / "unreadable.bin", "x");
    // No permissions make the file unreadable for any user but root.
    fs::permissions(tmp_.path() / "unreadable.bin", fs::perms::none);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"release", "demo", "--percent", "0"}, "from 1 to 100"},
        {{"release", "demo", "--percent", "101"}, "from 1 to 100"},
        {{"release", "demo", "--percent", "ten"}, "from 1 to 100"},
        {{"release", "missing", "--percent", "10", "--version", "9"}, "项目不存在"},
        {{"release", "demo", "--percent", "20", "--version", "3.0"}, "release #2 (version 2.0) at 10 % of demo is under way"},
        {{"release", "demo", "--complete", "--abort"}, "--complete"},
        {{"rollback", "demo"}, "under way"},
        {{"rollback", "missing"}, "项目不存在"},
        {{"history", "missing"}, "项目不存在"},
    };
    // Each refusal must exit with 1, name its reason and leave table and history byte for byte as
    // they were.
    auto check = [&](const Case& c) {
        const std::string table = tableBytes();
        const std::string history = historyBytes();
        std::string said;
        EXPECT_EQ(command(c.args, &said), 1) << c.args[0] << " " << c.args[1] << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(tableBytes(), table) << said;
        EXPECT_EQ(historyBytes(), history) << said;
    };
    for (const Case& c : cases) check(c);
    // Aborting leaves no staged release for the second set of cases.
    ASSERT_EQ(command({"release", "demo", "--abort"}), 0);
    const std::vector<Case> withoutStaged = {
        {{"release", "demo", "--complete"}, "no staged release of demo"},
        {{"release", "demo", "--percent", "30"}, "no staged release of demo"},
        {{"release", "demo", "--percent", "10", "--file", (tmp_.path() / "unreadable.bin").string()}, "更新文件读取失败"},
        {{"release", "demo", "--percent", "10", "--file", (tmp_.path() / "none.bin").string()}, "更新文件读取失败"},
        {{"release", "demo", "--percent", "10", "--version", "1.0"}, "those of the current release"},
        {{"rollback", "demo"}, "no former release"},
        {{"rollback", "demo", "--to", "9.9"}, "no former release with version 9.9"},
        {{"rollback", "demo", "--to", "1.0"}, "it is the current release"},
    };
    if (::geteuid() != 0) {
        for (const Case& c : withoutStaged) check(c);
    } else {
        // Root reads a file whatever its mode.
        for (const Case& c : withoutStaged) {
            // args[5] is the --file path; only the unreadable-file case is skipped for root, the
            // missing-file case still runs.
            if (c.args.size() < 6 || c.args[5].find("unreadable") == std::string::npos) check(c);
        }
    }
}

TEST_F(ReleaseTest, WhatACrashLeftBesideTheTableGoesAtTheNextStart) {
    ASSERT_EQ(stage("10"), 0);
    const fs::path files = folder_ / "sjk.dll.files";
    // A temporary history, a half-written stored file and a stored file no release names, as a
    // crash could leave them.
    writeFile(folder_ / "sjk.dll.releases.tmp-Q1w2E3", "velmora-releases 1\nproj");
    writeFile(files / (sha256Hex("half") + ".tmp-a1B2c3"), "ha");
    writeFile(files / sha256Hex("orphan"), "orphan");
    const std::string history = historyBytes();
    startServer();
    EXPECT_FALSE(fs::exists(folder_ / "sjk.dll.releases.tmp-Q1w2E3"));
    EXPECT_FALSE(fs::exists(files / (sha256Hex("half") + ".tmp-a1B2c3")));
    EXPECT_FALSE(fs::exists(files / sha256Hex("orphan")));
    // What the history needs stays, and the staged release is answered.
    EXPECT_TRUE(fs::exists(files / sha256Hex(old_.data)));
    EXPECT_TRUE(fs::exists(files / sha256Hex(next_.data)));
    // Removing the leftovers must not rewrite the history.
    EXPECT_EQ(historyBytes(), history);
    // The staged release at 10 % survives the restart and reaches the same clients.
    EXPECT_EQ(clientsOnNext(), expectedOn(2, 10));
}

TEST_F(ReleaseTest, ChecksAndDownloadsAreCountedPerRelease) {
    const int metricsPort = pickFreePort();
    startServer({"--metrics", "127.0.0.1:" + std::to_string(metricsPort)});
    ASSERT_EQ(stage("50"), 0);
    ASSERT_TRUE(waitFor("staged releases under way: 1"));
    const std::set<std::string> onNext = expectedOn(2, 50);
    // Indexed by release number 1 or 2; index 0 stays unused.
    uint64_t checks[3] = {0, 0, 0};
    uint64_t downloads[3] = {0, 0, 0};
    const std::vector<std::string> all = clients();
    for (size_t i = 0; i < all.size(); ++i) {
        const int release = onNext.count(all[i]) ? 2 : 1;
        ASSERT_TRUE(httpGetFrom(all[i], port_, "/gx/demo/sfgx"));
        ++checks[release];
        // Every third client downloads: i = 0, 3, ..., 198, 67 clients split between the two
        // releases.
        if (i % 3 == 0) {
            ASSERT_TRUE(httpGetFrom(all[i], port_, "/gx/demo/gxwj"));
            ++downloads[release];
        }
        // Expected to count as neither a check nor a download, so it changes neither array.
        ASSERT_TRUE(httpGetFrom(all[i], port_, "/gx/demo/zxbbh"));  // neither
    }
    std::optional<HttpReply> metrics = httpGet(metricsPort, "/metrics");
    ASSERT_TRUE(metrics);
    for (int release : {1, 2}) {
        // The trailing space, the count and "\n" make the match cover the whole metrics line, so a
        // count that only starts with the expected digits does not pass.
        const std::string labels = "{project=\"demo\",release=\"" + std::to_string(release) + "\"} ";
        EXPECT_NE(metrics->body.find("velmora_release_checks_total" + labels + std::to_string(checks[release]) + "\n"),
                  std::string::npos)
            << metrics->body;
        EXPECT_NE(metrics->body.find("velmora_release_downloads_total" + labels + std::to_string(downloads[release]) +
                                     "\n"),
                  std::string::npos)
            << metrics->body;
    }
    // Saved at stop, shown by the commands, and counted on after a restart.
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(kDeadlineMs), 0) << server_->err();
    server_.reset();
    std::string stats;
    ASSERT_EQ(command({"stats", "demo"}, &stats), 0);
    // Release 2's stats line: number, version, state with its share, checks and downloads,
    // separated by tabs.
    EXPECT_NE(stats.find("  2\t2.0\tstaged 50 %\t" + std::to_string(checks[2]) + "\t" + std::to_string(downloads[2])),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("  1\t1.0\tcurrent\t" + std::to_string(checks[1]) + "\t" + std::to_string(downloads[1])),
              std::string::npos)
        << stats;
    // After the restart one more check comes from all[0], which is 127.0.1.1.
    startServer();
    ASSERT_TRUE(httpGetFrom(all[0], port_, "/gx/demo/sfgx"));
    server_->signal(SIGTERM);
    ASSERT_EQ(server_->wait(kDeadlineMs), 0) << server_->err();
    server_.reset();
    std::string history;
    ASSERT_EQ(command({"history", "demo", "--json"}, &history), 0);
    const int first = onNext.count(all[0]) ? 2 : 1;
    // The saved count plus this one check shows counting went on from the saved value and did not
    // restart from zero.
    EXPECT_NE(history.find("\"checks\": " + std::to_string(checks[first] + 1)), std::string::npos) << history;
}

}  // namespace
}  // namespace velmora
