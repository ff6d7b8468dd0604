// The saver: a restart continues the counts, saves come without a stop,
// nothing is rewritten while nothing changes, a damaged file is set aside
// and said, a save that fails is said once and tried again; several
// processes' savers on one file add up, the folder's counts include what is
// not saved yet, and a rename takes a project's counts along.
#include "stats/stats_saver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "stats/stats_file.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds or the deadline passes.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Saver : public ::testing::Test {
protected:
    FsPath file() const { return FsPath((tmp.path() / "update-stats.txt").string()); }
    StatsSaver::Report collect() {
        return [this](const std::string& m) {
            std::lock_guard<std::mutex> hold(mutex);
            messages.push_back(m);
        };
    }
    std::vector<std::string> said() {
        std::lock_guard<std::mutex> hold(mutex);
        return messages;
    }
    uint64_t sfgxInFile() const {
        const StatsFileRead r = readStatsFile(file());
        if (r.state != StatsFileState::Loaded) return 0;
        auto it = r.history.total.projects.find("demo");
        return it == r.history.total.projects.end() ? 0 : it->second[QueryKey::Sfgx];
    }

    TempDir tmp;
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST_F(Saver, ARestartContinuesTheCounts) {
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        UpdateStats stats([] { return DayNumber{19000 + 0}; });
        StatsSaver saver(stats, file(), collect(), 1h);
        EXPECT_EQ(stats.totals().projects["demo"][QueryKey::Sfgx], static_cast<uint64_t>(2 * (run - 1)));
        stats.countQuery("demo", QueryKey::Sfgx);
        stats.countQuery("demo", QueryKey::Sfgx);
        saver.stop();
        EXPECT_EQ(sfgxInFile(), static_cast<uint64_t>(2 * run));
    }
    EXPECT_TRUE(said().empty());
    // The days came along too.
    EXPECT_EQ(readStatsFile(file()).history.days.at(19000).projects.at("demo")[QueryKey::Sfgx], 6u);
}

TEST_F(Saver, SavesWhileRunningAndOnlyWhatChanged) {
    UpdateStats stats([] { return DayNumber{19000}; });
    StatsSaver saver(stats, file(), collect(), 20ms);
    // Nothing counted: nothing written.
    ASSERT_TRUE(waitFor([&] { return saver.passes() >= 3; }));
    EXPECT_FALSE(fs::exists(file().str()));
    stats.countQuery("demo", QueryKey::Sfgx);
    ASSERT_TRUE(waitFor([&] { return sfgxInFile() == 1 && saver.saves() == 1; }));
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    const uint64_t saves = saver.saves();
    const uint64_t passes = saver.passes();
    ASSERT_TRUE(waitFor([&] { return saver.passes() >= passes + 3; }));
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
    EXPECT_EQ(saver.saves(), saves);
    stats.countQuery("demo", QueryKey::Sfgx);
    ASSERT_TRUE(waitFor([&] { return sfgxInFile() == 2; }));
}

TEST_F(Saver, ADamagedFileIsSetAsideAndSaid) {
    std::ofstream(file().str(), std::ios::binary) << "velmora-update-stats 1\ntotal\np demo 1 2";
    UpdateStats stats;
    StatsSaver saver(stats, file(), collect(), 1h);
    ASSERT_EQ(said().size(), 1u);
    EXPECT_NE(said()[0].find("set aside"), std::string::npos) << said()[0];
    stats.countQuery("demo", QueryKey::Sfgx);
    saver.stop();
    EXPECT_EQ(sfgxInFile(), 1u);
    int damaged = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        damaged += e.path().filename().string().find(".damaged-") != std::string::npos;
    }
    EXPECT_EQ(damaged, 1);
}

TEST_F(Saver, AFailingSaveIsSaidOnceAndTriedAgain) {
    const fs::path folder = tmp.path() / "data";
    fs::create_directory(folder);
    const FsPath inFolder((folder / "update-stats.txt").string());
    UpdateStats stats;
    StatsSaver saver(stats, inFolder, collect(), 10ms);
    fs::remove(folder);  // the folder goes away under the running server
    stats.countQuery("demo", QueryKey::Sfgx);
    ASSERT_TRUE(waitFor([&] { return saver.passes() >= 5; }));
    ASSERT_EQ(said().size(), 1u);
    EXPECT_NE(said()[0].find("cannot save the statistics"), std::string::npos) << said()[0];
    fs::create_directory(folder);
    ASSERT_TRUE(waitFor([&] { return fs::exists(inFolder.str()); }));
    ASSERT_TRUE(waitFor([&] { return said().size() == 2; }));
    EXPECT_NE(said()[1].find("saved again"), std::string::npos) << said()[1];
}

// Two processes on one data folder (two savers of their own counters on one
// file, saving in turns and at once): every count reaches the file once.
TEST_F(Saver, SaversOfSeveralProcessesOnOneFileAddUp) {
    UpdateStats first([] { return DayNumber{19000}; });
    UpdateStats second([] { return DayNumber{19000}; });
    StatsSaver a(first, file(), collect(), 5ms);
    StatsSaver b(second, file(), collect(), 7ms);
    std::thread countB([&] {
        for (int i = 0; i < 300; ++i) second.countQuery("demo", QueryKey::Sfgx);
    });
    for (int i = 0; i < 200; ++i) first.countQuery("demo", QueryKey::Sfgx);
    countB.join();
    // Once the other has saved all it counted, one process's view of the
    // folder (the file and what it has not saved itself) holds every count.
    b.stop();
    EXPECT_EQ(a.folderCounts().total.projects["demo"][QueryKey::Sfgx], 500u);
    a.stop();
    EXPECT_EQ(sfgxInFile(), 500u);
    EXPECT_EQ(readStatsFile(file()).history.days.at(19000).projects.at("demo")[QueryKey::Sfgx], 500u);
    // A third start goes on from the sum.
    UpdateStats third([] { return DayNumber{19000}; });
    StatsSaver c(third, file(), collect(), 1h);
    EXPECT_EQ(c.folderCounts().total.projects["demo"][QueryKey::Sfgx], 500u);
    EXPECT_TRUE(said().empty());
}

TEST_F(Saver, ARenameTakesTheCountsAlongInTheFileAndUnsaved) {
    UpdateStats stats([] { return DayNumber{19000}; });
    {
        StatsSaver earlier(stats, file(), collect(), 1h);
        for (int i = 0; i < 3; ++i) stats.countQuery("demo", QueryKey::Sfgx);
    }
    ASSERT_EQ(sfgxInFile(), 3u);
    UpdateStats later([] { return DayNumber{19000}; });
    StatsSaver saver(later, file(), collect(), 1h);
    later.countQuery("demo", QueryKey::Sfgx);  // not saved yet
    saver.renameProject("demo", "demo2");
    const DayCounts shown = saver.folderCounts().total;
    EXPECT_EQ(shown.projects.count("demo"), 0u);
    EXPECT_EQ(shown.projects.at("demo2")[QueryKey::Sfgx], 4u);
    // The rename starts a pass at once.
    ASSERT_TRUE(waitFor([&] { return saver.saves() == 1; }));
    const StatsFileRead read = readStatsFile(file());
    EXPECT_EQ(read.history.total.projects.count("demo"), 0u);
    EXPECT_EQ(read.history.total.projects.at("demo2")[QueryKey::Sfgx], 4u);
    EXPECT_EQ(read.history.days.at(19000).projects.at("demo2")[QueryKey::Sfgx], 4u);
    // Counts under the old name after the rename belong to whatever has it now.
    later.countQuery("demo", QueryKey::Sfgx);
    saver.stop();
    EXPECT_EQ(readStatsFile(file()).history.total.projects.at("demo")[QueryKey::Sfgx], 1u);
}

TEST(StatsHistoryArithmetic, CountsSinceAndRename) {
    StatsHistory before;
    DayCounts d1;
    d1.projects["a"][QueryKey::Sfgx] = 2;
    d1.files["f"].whole = 1;
    before.add(10, d1);
    StatsHistory now = before;
    DayCounts d2;
    d2.projects["a"][QueryKey::Sfgx] = 3;
    d2.projects["b"][QueryKey::Gxwj] = 1;
    d2.unknownProjects = 4;
    now.add(10, d2);
    now.add(11, d2);
    const StatsHistory since = countsSince(now, before);
    EXPECT_EQ(since.total.projects.at("a")[QueryKey::Sfgx], 6u);
    EXPECT_EQ(since.total.files.count("f"), 0u);  // unchanged: left out
    EXPECT_EQ(since.days.at(10), d2);
    EXPECT_EQ(since.days.at(11), d2);
    EXPECT_TRUE(countsSince(now, now).days.empty());
    // A day the later history dropped is not a negative count.
    StatsHistory pruned = now;
    pruned.days.erase(10);
    EXPECT_EQ(countsSince(pruned, before).days.count(10), 0u);

    renameProject(now, "a", "b");
    EXPECT_EQ(now.total.projects.count("a"), 0u);
    EXPECT_EQ(now.total.projects.at("b")[QueryKey::Sfgx], 8u);
    EXPECT_EQ(now.total.projects.at("b")[QueryKey::Gxwj], 2u);
    EXPECT_EQ(now.days.at(11).projects.at("b")[QueryKey::Sfgx], 3u);
}

}  // namespace
}  // namespace velmora
