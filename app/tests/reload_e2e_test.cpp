// A running headless server follows its project table: a change made by the
// project command is answered within a second, queries during reloads see
// the old or the new table and nothing else, a damaged replacement keeps the
// old table in service, SIGHUP reloads a change the watch cannot see, and a
// replaced table folder or a linked table is followed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/server_settings.h"
#include "config/config_store.h"
#include "platform/drive_paths.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"
#include "store/mem_database.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

constexpr int kDeadlineMs = 30000;
using Clock = std::chrono::steady_clock;

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dataDir_ = (tmp_.path() / "data").string();
        folder_ = dataDir_ + "/To configure/自动更新服务器";
        db_ = folder_ + "/sjk.dll";
        std::filesystem::create_directories(folder_);
        writeTable("1.0");
    }

    void TearDown() override {
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait(kDeadlineMs), 0) << server_->err();
        }
    }

    // "demo" with `version`, and "other", saved the way the store saves.
    void writeTable(const std::string& version) {
        MemDatabase t;
        ASSERT_TRUE(t.create(projectTableColumns()));
        ASSERT_TRUE(t.addRecord({"1", "demo", "1", version, "http://dl/demo.zip", ""}));
        ASSERT_TRUE(t.addRecord({"2", "other", "0", "7.0", "", ""}));
        ASSERT_TRUE(saveProjectTable(t, db_));
    }

    void startServer(const std::vector<std::pair<Text, std::string>>& settings = {}) {
        setenv("XDG_DATA_HOME", (tmp_.path() / "xdg").c_str(), 1);  // unused: --data-dir wins
        port_ = pickFreePort();
        if (!settings.empty()) {
            setDriveRoot(dataDir_);
            ConfigStore config;
            ASSERT_TRUE(config.init(utf8ToGbk("自动更新服务器"), "pz.ini"));
            for (const auto& [key, value] : settings) config.writeValue(key, value, utf8ToGbk("编辑框"));
        }
        server_ = std::make_unique<ChildProcess>(
            VELMORA_SERVER_EXE,
            std::vector<std::string>{"--headless", "--data-dir", dataDir_, "--port", std::to_string(port_)},
            std::vector<std::string>{});
        ASSERT_TRUE(server_->readLine(kDeadlineMs)) << server_->err();
    }

    std::string version() {
        std::optional<HttpReply> r = httpGet(port_, "/gx/demo/zxbbh");
        return r ? r->body : "(no answer)";
    }

    // Waits for the next "reloaded" line on the server's output.
    bool waitReloaded() {
        for (;;) {
            std::optional<std::string> line = server_->readLine(kDeadlineMs);
            if (!line) return false;
            if (line->find("reloaded the project table") != std::string::npos) return true;
        }
    }

    // Polls until the demo project's version reads `want`; false after 10 s.
    bool versionBecomes(const std::string& want) {
        const auto start = Clock::now();
        while (version() != want) {
            if (Clock::now() - start > std::chrono::seconds(10)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    int command(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--data-dir", dataDir_, "project"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess c(VELMORA_SERVER_EXE, all, {});
        return c.wait(kDeadlineMs).value_or(-1);
    }

    TempDir tmp_;
    std::string dataDir_;
    std::string folder_;
    std::string db_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(ReloadTest, AProjectSetIsAnsweredWithinASecond) {
    startServer();
    ASSERT_EQ(version(), "1.0");
    for (const std::string v : {"2.0", "3.0-测试"}) {
        ASSERT_EQ(command({"set", "demo", "--version", v}), 0);
        const auto changed = Clock::now();
        const std::string want = utf8ToGbk(v);
        while (version() != want && Clock::now() - changed < std::chrono::seconds(5)) {
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed).count();
        EXPECT_EQ(version(), want);
        EXPECT_LE(ms, 1000) << "the new version was answered only after " << ms << " ms";
    }
}

TEST_F(ReloadTest, QueriesDuringReloadsSeeTheOldOrTheNewTable) {
    // Room for the 100 query connections.
    ASSERT_NO_FATAL_FAILURE(
        startServer({{SettingKeys::connectionLimit(), "100"}, {SettingKeys::workerThreads(), "10"}}));
    constexpr int kThreads = 4;
    constexpr int kConnectionsPerThread = 25;
    constexpr int kReloads = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<int> bad{0};
    std::atomic<int> sawNew{0};
    std::mutex badMutex;
    std::string firstBad;  // guarded by badMutex
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<TestClient>> clients;
            for (int i = 0; i < kConnectionsPerThread; ++i) {
                clients.push_back(std::make_unique<TestClient>());
                if (!clients.back()->connect(port_)) ++bad;
            }
            // Bounded: the main thread stops the loop, and every read has a deadline.
            for (int round = 0; !stop.load() && round < 100000; ++round) {
                for (auto& c : clients) {
                    const bool other = round % 2 == 1;
                    c->send(std::string("GET /gx/") + (other ? "other" : "demo") +
                            "/zxbbh HTTP/1.1\r\nHost: x\r\n\r\n");
                    std::optional<HttpReply> r = c->readReply(10000);
                    const std::string body = r ? r->body : "(no answer)";
                    const bool ok = other ? body == "7.0" : (body == "1.0" || body == "2.0");
                    if (!other && body == "2.0") ++sawNew;
                    ++answers;
                    if (!ok) {
                        ++bad;
                        std::lock_guard<std::mutex> hold(badMutex);
                        if (firstBad.empty()) firstBad = body;
                    }
                }
            }
        });
    }
    // No assertion while the query threads run: a failure must still stop
    // and join them, and show what the server wrote.
    int reloads = 0;
    while (reloads < kReloads && !HasFatalFailure()) {
        writeTable(reloads % 2 == 0 ? "2.0" : "1.0");
        if (HasFatalFailure() || !waitReloaded()) break;
        ++reloads;
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(reloads, kReloads) << "reload " << reloads + 1 << " was not reported; the server wrote:\n"
                                 << server_->err();
    EXPECT_EQ(bad.load(), 0) << "first unexpected answer: " << gbkToUtf8(firstBad) << "\nthe server wrote:\n"
                             << server_->err();
    EXPECT_GT(answers.load(), kThreads * kConnectionsPerThread);
    EXPECT_GT(sawNew.load(), 0);
}

TEST_F(ReloadTest, ADamagedReplacementKeepsTheOldTableAndIsReportedOncePerChange) {
    startServer();
    const std::string junk = folder_ + "/junk";
    std::ofstream(junk, std::ios::binary) << "not a project table";
    std::filesystem::rename(junk, db_);
    ASSERT_TRUE(server_->waitForErr("cannot reload the project table", 1, kDeadlineMs));
    EXPECT_EQ(version(), "1.0");
    EXPECT_EQ(httpGet(port_, "/gx/other/zxbbh")->body, "7.0");
    // Closing the same damaged file again is no new change; SIGHUP asks anew.
    { std::ofstream touch(db_, std::ios::binary | std::ios::app); }
    server_->signal(SIGHUP);
    ASSERT_TRUE(server_->waitForErr("cannot reload the project table", 2, kDeadlineMs));
    EXPECT_EQ(version(), "1.0");
    writeTable("2.0");
    ASSERT_TRUE(waitReloaded());
    EXPECT_EQ(version(), "2.0");
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(kDeadlineMs), 0);
    size_t reports = 0;
    for (size_t at = server_->err().find("cannot reload"); at != std::string::npos;
         at = server_->err().find("cannot reload", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 2u) << server_->err();
    server_.reset();
    // The reports are in the log too.
    std::string log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir_ + "/log")) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            log += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    EXPECT_NE(log.find("cannot reload the project table"), std::string::npos);
}

TEST_F(ReloadTest, SighupReloadsAChangeTheWatchCannotSee) {
    startServer();
    // Written in place through a hard link in another folder: the watched
    // folder sees no event for it.
    const std::string link = (tmp_.path() / "link.dll").string();
    ASSERT_EQ(::link(db_.c_str(), link.c_str()), 0);
    const std::string staged = (tmp_.path() / "staged.dll").string();
    MemDatabase t;
    ASSERT_TRUE(t.create(projectTableColumns()));
    ASSERT_TRUE(t.addRecord({"1", "demo", "1", "5.0", "", ""}));
    ASSERT_TRUE(saveProjectTable(t, staged));
    std::ifstream in(staged, std::ios::binary);
    std::ofstream(link, std::ios::binary | std::ios::trunc) << in.rdbuf();
    EXPECT_EQ(version(), "1.0");
    server_->signal(SIGHUP);
    ASSERT_TRUE(waitReloaded()) << server_->err();
    EXPECT_EQ(version(), "5.0");
}

TEST_F(ReloadTest, AReplacedTableFolderIsWatchedAnew) {
    startServer();
    ASSERT_EQ(version(), "1.0");
    // A deploy puts a whole new folder in place of the old one.
    const std::string next = folder_ + ".next";
    std::filesystem::create_directories(next);
    {
        MemDatabase t;
        ASSERT_TRUE(t.create(projectTableColumns()));
        ASSERT_TRUE(t.addRecord({"1", "demo", "1", "4.0", "", ""}));
        ASSERT_TRUE(saveProjectTable(t, next + "/sjk.dll"));
    }
    std::filesystem::rename(folder_, folder_ + ".old");
    std::filesystem::rename(next, folder_);
    EXPECT_TRUE(versionBecomes("4.0")) << version();
    // Changes in the new folder reach the server too.
    ASSERT_EQ(command({"set", "demo", "--version", "4.1"}), 0);
    EXPECT_TRUE(versionBecomes("4.1")) << version();
    // Changes in the old one do not.
    MemDatabase stale;
    ASSERT_TRUE(stale.create(projectTableColumns()));
    ASSERT_TRUE(stale.addRecord({"1", "demo", "1", "0.9", "", ""}));
    ASSERT_TRUE(saveProjectTable(stale, folder_ + ".old/sjk.dll"));
    ASSERT_EQ(command({"set", "demo", "--version", "4.2"}), 0);
    EXPECT_TRUE(versionBecomes("4.2")) << version();
}

TEST_F(ReloadTest, ALinkedTableIsFollowedThroughChangesAndRelinks) {
    // The publisher keeps the table elsewhere and links it in.
    const std::string tables = (tmp_.path() / "tables").string();
    std::filesystem::create_directories(tables);
    std::filesystem::rename(db_, tables + "/a.dll");
    std::filesystem::create_symlink(tables + "/a.dll", db_);
    startServer();
    ASSERT_EQ(version(), "1.0");
    ASSERT_EQ(command({"set", "demo", "--version", "6.0"}), 0);
    EXPECT_TRUE(versionBecomes("6.0")) << version();
    EXPECT_TRUE(std::filesystem::is_symlink(db_));
    // The link turned to another table.
    {
        MemDatabase t;
        ASSERT_TRUE(t.create(projectTableColumns()));
        ASSERT_TRUE(t.addRecord({"1", "demo", "1", "7.0", "", ""}));
        ASSERT_TRUE(saveProjectTable(t, tables + "/b.dll"));
    }
    std::filesystem::create_symlink(tables + "/b.dll", db_ + ".new");
    std::filesystem::rename(db_ + ".new", db_);
    EXPECT_TRUE(versionBecomes("7.0")) << version();
    // ... and changes of that one are followed.
    ASSERT_EQ(command({"set", "demo", "--version", "7.1"}), 0);
    EXPECT_TRUE(versionBecomes("7.1")) << version();
}

}  // namespace
}  // namespace velmora
