// Project commands run by root on a data folder that belongs to the service's
// user (uid 4242 here), as the package sets it up. That user can write every
// folder below, so it can plant links where root's command will look: none
// of them may lead root to read, create, write or hand over a file outside
// the table's own. Root's files go to the folder's owner, whose own
// commands keep working afterwards. Needs root (skipped otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/unique_fd.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;
constexpr uid_t kServiceUser = 4242;
constexpr gid_t kServiceGroup = 4242;
constexpr uid_t kStranger = 5555;

struct CommandRun {
    int code = -1;
    std::string out;
    std::string err;
};

struct Ownership {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Ownership&) const = default;
};

std::optional<Ownership> ownershipOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return Ownership{st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::ostream& operator<<(std::ostream& out, const Ownership& o) {
    return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// A link owned by the service's user, as that user would plant it.
void plantLink(const fs::path& target, const fs::path& at) {
    std::error_code ec;
    fs::remove_all(at, ec);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), kServiceUser, kServiceGroup), 0);
}

class RootCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        // The service's user must be able to reach its data folder.
        ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
        data_ = tmp_.path() / "data";
        tableDir_ = data_ / "To configure" / "自动更新服务器";
        table_ = tableDir_ / "sjk.dll";
        // A folder only root may enter, with a file only root may read.
        rootOnly_ = tmp_.path() / "root-only";
        fs::create_directories(rootOnly_);
        ASSERT_EQ(::chmod(rootOnly_.c_str(), 0700), 0);
        secret_ = rootOnly_ / "secret";
        std::ofstream(secret_) << "root's secret";
        ASSERT_EQ(::chmod(secret_.c_str(), 0600), 0);
        freshDataFolder();
    }

    // The packaged set-up: the data folder and the folders the service made
    // in it at its start belong to the service's user, and root has added
    // one project.
    void freshDataFolder() {
        std::error_code ec;
        fs::remove_all(data_, ec);
        fs::create_directories(tableDir_);
        for (const fs::path& p : {data_, data_ / "To configure", tableDir_}) {
            ASSERT_EQ(::chown(p.c_str(), kServiceUser, kServiceGroup), 0);
        }
        ASSERT_EQ(run({"project", "add", "demo", "--version", "1"}).code, 0);
    }

    CommandRun run(std::vector<std::string> args, std::optional<uid_t> as = std::nullopt) {
        args.insert(args.begin(), {"--data-dir", data_.string()});
        std::string exe = VELMORA_SERVER_EXE;
        if (as) {
            args.insert(args.begin(), {"--reuid=" + std::to_string(*as), "--regid=" + std::to_string(*as),
                                       "--clear-groups", exe});
            exe = "/usr/bin/setpriv";
        }
        ChildProcess child(exe, args, {});
        CommandRun r;
        r.code = child.wait(kDeadlineMs).value_or(-1);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    std::vector<std::string> rootOnlyEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(rootOnly_)) names.push_back(e.path().filename().string());
        return names;
    }

    TempDir tmp_;
    fs::path data_;
    fs::path tableDir_;
    fs::path table_;
    fs::path rootOnly_;
    fs::path secret_;
};

TEST_F(RootCommands, PlantedLinksAndStrangersFoldersAreRefused) {
    const Ownership secretBefore = *ownershipOf(secret_);
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::string message;  // part of the refusal
        bool readRefused;     // reading takes no lock, so a lock file's link does not matter to it
    };
    const std::vector<Case> cases = {
        {"the table file", [&] { plantLink(secret_, table_); }, "symbolic link made by uid 4242", true},
        {"the lock file", [&] { plantLink(rootOnly_ / "lock", tableDir_ / "sjk.dll.lock"); }, "symbolic link", false},
        {"the queue file", [&] { plantLink(rootOnly_ / "queue", tableDir_ / "sjk.dll.lock.queue"); },
         "symbolic link", false},
        {"the table folder", [&] { plantLink(rootOnly_, tableDir_); }, "symbolic link", true},
        {"a folder of a stranger",
         [&] { ASSERT_EQ(::chown((data_ / "To configure").c_str(), kStranger, kStranger), 0); }, "uid 5555", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshDataFolder();
        c.plant();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"project", "set", "demo", "--version", "2"}, {"project", "add", "other"},
              {"project", "list"}}) {
            if (args[1] == "list" && !c.readRefused) continue;
            const CommandRun r = run(args);
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(fileBytes(secret_), "root's secret");
        EXPECT_EQ(ownershipOf(secret_), secretBefore);
        EXPECT_EQ(rootOnlyEntries(), std::vector<std::string>{"secret"});
    }
}

// Root changes the project again and again; each time root's new table
// lands (inotify tells the attacker at once), the attacker renames a link to
// root's file over it, before root's command has finished. Root's command
// must never hand that file over nor write it.
TEST_F(RootCommands, ALinkSwappedInAsRootsTableLandsNeverHandsOverItsTarget) {
    constexpr int kChanges = 30;
    const Ownership secretBefore = *ownershipOf(secret_);
    const std::string goodTable = fileBytes(table_);
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), tableDir_.c_str(), IN_MOVED_TO), 0);
    std::atomic<bool> stop{false};
    std::atomic<ino_t> ours{0};  // the table the test itself put in place
    std::atomic<int> swaps{0};
    std::thread attacker([&] {
        const fs::path planted = tableDir_ / ".planted";
        alignas(inotify_event) char buf[4096];
        while (!stop.load()) {
            pollfd p{watch.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            bool landed = false;
            for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                    if (ev->len > 0 && std::string(ev->name) == "sjk.dll") landed = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            struct stat st {};
            if (!landed || ::lstat(table_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == ours.load()) {
                continue;
            }
            ::unlink(planted.c_str());
            if (::symlink(secret_.c_str(), planted.c_str()) == 0) {
                ::lchown(planted.c_str(), kServiceUser, kServiceGroup);
                ::rename(planted.c_str(), table_.c_str());
                ++swaps;
            }
        }
    });
    int changed = 0;
    for (int i = 0; i < kChanges; ++i) {
        // A good table again, as the service's user would leave it.
        const fs::path good = tableDir_ / ".good";
        std::ofstream(good, std::ios::binary) << goodTable;
        ASSERT_EQ(::chown(good.c_str(), kServiceUser, kServiceGroup), 0);
        struct stat st {};
        ASSERT_EQ(::stat(good.c_str(), &st), 0);
        ours = st.st_ino;
        ASSERT_EQ(::rename(good.c_str(), table_.c_str()), 0);
        if (run({"project", "set", "demo", "--version", std::to_string(i)}).code == 0) ++changed;
    }
    stop = true;
    attacker.join();
    std::cout << kChanges << " root changes (" << changed << " done), a link swapped in after " << swaps.load()
              << " of them\n";
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(fileBytes(secret_), "root's secret");
    EXPECT_EQ(ownershipOf(secret_), secretBefore);
    EXPECT_EQ(rootOnlyEntries(), std::vector<std::string>{"secret"});
}

TEST_F(RootCommands, RootsFilesGoToTheFolderOwnerWhoseCommandsKeepWorking) {
    const Ownership owners{kServiceUser, kServiceGroup, 0};
    auto ownerOf = [](const fs::path& p) {
        std::optional<Ownership> o = ownershipOf(p);
        return o ? Ownership{o->uid, o->gid, 0} : Ownership{};
    };
    // Lock files of an earlier version, made by root as root:root 0644.
    for (const char* name : {"sjk.dll.lock", "sjk.dll.lock.queue"}) {
        fs::remove(tableDir_ / name);
        std::ofstream(tableDir_ / name).close();
        ASSERT_EQ(::chmod((tableDir_ / name).c_str(), 0644), 0);
    }
    ASSERT_EQ(run({"project", "set", "demo", "--version", "2"}).code, 0);
    for (const fs::path& p : {data_ / "To configure", tableDir_, table_}) EXPECT_EQ(ownerOf(p), owners) << p;
    EXPECT_EQ(ownershipOf(table_)->mode, 0600u);
    for (const char* name : {"sjk.dll.lock", "sjk.dll.lock.queue"}) {
        EXPECT_EQ(ownershipOf(tableDir_ / name), (Ownership{kServiceUser, kServiceGroup, 0660})) << name;
    }
    const CommandRun owner = run({"project", "set", "demo", "--version", "3"}, kServiceUser);
    EXPECT_EQ(owner.code, 0) << owner.err;
    const CommandRun show = run({"project", "show", "demo"}, kServiceUser);
    EXPECT_NE(show.out.find("version (zxbbh):   3"), std::string::npos) << show.out << show.err;
}

TEST_F(RootCommands, ATableLinkOfThePublisherIsFollowedAndStays) {
    // The publisher (root) keeps the table elsewhere and links it in.
    const fs::path elsewhere = tmp_.path() / "tables";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), kServiceUser, kServiceGroup), 0);
    fs::rename(table_, elsewhere / "projects.dll");
    ASSERT_EQ(::symlink((elsewhere / "projects.dll").c_str(), table_.c_str()), 0);
    ASSERT_EQ(run({"project", "set", "demo", "--version", "2"}).code, 0);
    ASSERT_EQ(run({"project", "add", "second"}).code, 0);
    EXPECT_TRUE(fs::is_symlink(table_));
    EXPECT_EQ(fs::read_symlink(table_), elsewhere / "projects.dll");
    EXPECT_EQ(ownershipOf(elsewhere / "projects.dll")->uid, kServiceUser);
    const CommandRun list = run({"project", "list"});
    EXPECT_NE(list.out.find("demo\t\t2"), std::string::npos) << list.out << list.err;
    EXPECT_NE(list.out.find("second"), std::string::npos) << list.out;
    // No second table appeared beside the link.
    for (const auto& e : fs::directory_iterator(tableDir_)) {
        EXPECT_TRUE(e.path().filename().string().starts_with("sjk.dll")) << e.path();
    }
}

// The server run by root on the service's folder writes its statistics,
// their temporaries and its access log only as regular files it opened
// itself: a link, a FIFO or a swapped folder at any of those paths is
// refused with a message and root's files outside stay as they were. An
// access log in a folder another user may write is refused outright. A
// refused access log ends the start at once (exit 1, before the serving
// line); a refused statistics file leaves the server starting, answering
// and stopping as usual.
TEST_F(RootCommands, TheServerAsRootWritesNoFileThroughLinksOrFifos) {
    const Ownership secretBefore = *ownershipOf(secret_);
    // A folder only root may write, for the access log.
    const fs::path rootLogs = tmp_.path() / "root-logs";
    const fs::path stats = tableDir_ / "update-stats.txt";
    struct Case {
        std::string what;
        fs::path accessLog;
        std::function<void()> plant;
        std::string message;  // in the server's error output
        bool starts;          // false: the start is refused
    };
    const std::vector<Case> cases = {
        {"a log in the service's folder", data_ / "access.log", [] {}, "may be written by a user other than root",
         false},
        {"a log in a world-writable folder", tmp_.path() / "open-logs" / "access.log",
         [&] {
             fs::create_directories(tmp_.path() / "open-logs");
             ::chmod((tmp_.path() / "open-logs").c_str(), 01777);
         },
         "may be written by a user other than root", false},
        {"a link at the log's place", rootLogs / "access.log",
         [&] { ASSERT_EQ(::symlink(secret_.c_str(), (rootLogs / "access.log").c_str()), 0); }, "symbolic link",
         false},
        {"a FIFO at the log's place", rootLogs / "access.log",
         [&] { ASSERT_EQ(::mkfifo((rootLogs / "access.log").c_str(), 0600), 0); }, "not a regular file", false},
        {"a link at the statistics file", rootLogs / "access.log", [&] { plantLink(secret_, stats); },
         "symbolic link", true},
        {"a FIFO at the statistics file", rootLogs / "access.log",
         [&] {
             ASSERT_EQ(::mkfifo(stats.c_str(), 0600), 0);
             ASSERT_EQ(::chown(stats.c_str(), kServiceUser, kServiceGroup), 0);
         },
         "not a regular file", true},
        {"the table folder swapped for a link", rootLogs / "access.log",
         [&] {
             fs::remove_all(tableDir_);
             plantLink(rootOnly_, tableDir_);
         },
         "symbolic link", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshDataFolder();
        std::error_code ec;
        fs::remove_all(rootLogs, ec);
        fs::create_directories(rootLogs);
        ASSERT_EQ(::chmod(rootLogs.c_str(), 0755), 0);
        c.plant();
        const int port = pickFreePort();
        ChildProcess server(VELMORA_SERVER_EXE,
                            {"--data-dir", data_.string(), "--headless", "--port", std::to_string(port),
                             "--access-log", c.accessLog.string(), "--stats-interval", "1"},
                            {});
        ASSERT_TRUE(server.started());
        const std::optional<std::string> serving = server.readLine(kDeadlineMs);
        if (!c.starts) {
            EXPECT_FALSE(serving) << *serving;
            EXPECT_EQ(server.wait(kDeadlineMs), std::optional<int>(1)) << server.err();
            EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
            EXPECT_EQ(fileBytes(secret_), "root's secret");
            EXPECT_EQ(ownershipOf(secret_), secretBefore);
            EXPECT_EQ(rootOnlyEntries(), std::vector<std::string>{"secret"});
            continue;
        }
        ASSERT_TRUE(serving) << server.err();
        TestClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET /gx/demo/zxbbh HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(client.readReply(kDeadlineMs).has_value());
        EXPECT_TRUE(server.waitForErr(c.message, 1, kDeadlineMs)) << server.err();
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(kDeadlineMs), std::optional<int>(0)) << server.err();
        EXPECT_EQ(fileBytes(secret_), "root's secret");
        EXPECT_EQ(ownershipOf(secret_), secretBefore);
        EXPECT_EQ(rootOnlyEntries(), std::vector<std::string>{"secret"});
        // What stands at the statistics file's place now is root's own
        // save, or nothing when the folder was refused.
        if (!fs::is_symlink(tableDir_) && fs::exists(fs::symlink_status(stats))) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stats)));
            EXPECT_EQ(ownershipOf(stats)->uid, kServiceUser) << "given to the folder's owner";
        }
    }
}

}  // namespace
}  // namespace velmora
