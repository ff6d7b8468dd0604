// The saver: a restart continues the counts, saves come without a stop,
// nothing is rewritten while nothing changes, a damaged file is set aside
// and said, a save that fails is said once and tried again.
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

}  // namespace
}  // namespace velmora
