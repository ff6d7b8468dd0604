// The live counters: exact counts from several threads, days, threads that
// end, readers that fold while others count, saved counts restored.
#include "stats/update_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {
namespace {

ProjectCounts projectCounts(std::array<uint64_t, 4> queries, uint64_t gxwjBytes = 0, uint64_t unknownKey = 0) {
    ProjectCounts c;
    c.queries = queries;
    c.gxwjBytes = gxwjBytes;
    c.unknownKey = unknownKey;
    return c;
}

// A scripted mix, the same on every thread.
void countMix(UpdateStats& stats) {
    stats.countQuery("demo", QueryKey::Sfgx);
    stats.countQuery("demo", QueryKey::Sfgx);
    stats.countQuery("demo", QueryKey::Zxbbh);
    stats.countQuery("demo", QueryKey::Gxwj, 1000);
    stats.countQuery("\xb2\xe2\xca\xd4", QueryKey::Gxdz);  // GBK 测试
    stats.countQuery("demo", QueryKey::Sfgx, 77);          // bytes of other keys are not update-file bytes
    stats.countUnknownKey("demo");
    stats.countUnknownProject();
    stats.countUnknownProject();
    stats.countFileAnswer("app.zip", FileAnswer::Whole200);
    stats.countFileAnswer("app.zip", FileAnswer::Range206);
    stats.countFileAnswer("app.zip", FileAnswer::NotModified304);
    stats.countFileBytes("app.zip", 300);
    stats.countFileBytes("app.zip", 200);
    stats.countFileFinished("app.zip");
    stats.countFileAnswer("sub/readme.txt", FileAnswer::Whole200);
}

DayCounts mixTimes(uint64_t n) {
    DayCounts d;
    d.projects["demo"] = projectCounts({3 * n, n, 0, n}, 1000 * n, n);
    d.projects["\xb2\xe2\xca\xd4"] = projectCounts({0, 0, n, 0});
    d.unknownProjects = 2 * n;
    d.files["app.zip"] = FileCounts{n, n, n, 500 * n, n};
    d.files["sub/readme.txt"] = FileCounts{n, 0, 0, 0, 0};
    return d;
}

TEST(UpdateStats, CountsFromSeveralThreadsAddUpExactly) {
    UpdateStats stats([] { return DayNumber{19000}; });
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) countMix(stats);
        });
    }
    for (auto& t : threads) t.join();
    countMix(stats);  // and the reading thread itself

    const StatsHistory h = stats.snapshot();
    const DayCounts expected = mixTimes(kThreads * kRounds + 1);
    EXPECT_EQ(h.total, expected);
    ASSERT_EQ(h.days.size(), 1u);
    EXPECT_EQ(h.days.begin()->first, 19000);
    EXPECT_EQ(h.days.begin()->second, expected);
    EXPECT_EQ(stats.totals(), expected);
}

TEST(UpdateStats, ANewDayStartsNewCountsAndTheOldDayIsKept) {
    std::atomic<DayNumber> day{19000};
    UpdateStats stats([&] { return day.load(); });
    std::atomic<int> phase{0};
    std::atomic<int> done{0};
    // A counting thread that lives across the change of day.
    std::thread worker([&] {
        countMix(stats);
        done = 1;
        while (phase.load() == 0) std::this_thread::yield();
        countMix(stats);
        countMix(stats);
        done = 2;
    });
    while (done.load() != 1) std::this_thread::yield();
    EXPECT_EQ(stats.snapshot().days.at(19000), mixTimes(1));
    day = 19001;
    phase = 1;
    worker.join();
    countMix(stats);

    const StatsHistory h = stats.snapshot();
    ASSERT_EQ(h.days.size(), 2u);
    EXPECT_EQ(h.days.at(19000), mixTimes(1));
    EXPECT_EQ(h.days.at(19001), mixTimes(3));
    EXPECT_EQ(h.total, mixTimes(4));
    // Reading again changes nothing: retired pages are counted once.
    EXPECT_EQ(stats.snapshot(), h);
}

TEST(UpdateStats, BlocksOfEndedThreadsAreFoldedAndFreed) {
    UpdateStats stats([] { return DayNumber{19000}; });
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) threads.emplace_back([&] { countMix(stats); });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(stats.blockCount(), 9u);
    EXPECT_EQ(stats.snapshot().total, mixTimes(9));
    EXPECT_EQ(stats.blockCount(), 0u);
    EXPECT_EQ(stats.snapshot().total, mixTimes(9));
}

TEST(UpdateStats, ReadersFoldWhileOthersCount) {
    std::atomic<DayNumber> day{19000};
    UpdateStats stats([&] { return day.load(); });
    constexpr int kThreads = 3;
    constexpr int kRounds = 3000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Days move under the counters' feet now and then.
                if (i == kRounds / 2) day.store(19001);
                countMix(stats);
            }
            running.fetch_sub(1);
        });
    }
    // Totals never go back while pages are retired and blocks freed.
    uint64_t last = 0;
    int reads = 0;
    while (running.load() > 0 && reads < 100000) {
        const DayCounts t = stats.totals();
        const auto it = t.projects.find("demo");
        const uint64_t now = it == t.projects.end() ? 0 : it->second[QueryKey::Sfgx];
        EXPECT_GE(now, last);
        last = now;
        ++reads;
    }
    for (auto& t : threads) t.join();
    const StatsHistory h = stats.snapshot();
    EXPECT_EQ(h.total, mixTimes(kThreads * kRounds));
    DayCounts both = h.days.at(19000);
    both.add(h.days.at(19001));
    EXPECT_EQ(both, h.total);
}

// Every count below names a project or file new to the thread's page, so
// each one grows the page's maps while the reader walks them; a name added
// outside the block's lock shows as a race under ThreadSanitizer, and
// often as a crash or a torn count without it.
TEST(UpdateStats, NewNamesArriveWhileReadersFold) {
    UpdateStats stats([] { return DayNumber{19000}; });
    constexpr int kThreads = 2;
    constexpr int kNames = 3000;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; ++i) {
                const std::string name = std::to_string(t) + "/" + std::to_string(i);
                stats.countFileAnswer(name, FileAnswer::Whole200);
                stats.countQuery(name, QueryKey::Sfgx);
            }
            running.fetch_sub(1);
        });
    }
    // Sums, not names: whatever a day does with names beyond some number,
    // no count may be lost or torn.
    auto sums = [&] {
        const DayCounts t = stats.totals();
        std::pair<uint64_t, uint64_t> out{0, 0};
        for (const auto& [name, c] : t.files) out.first += c.whole;
        for (const auto& [name, c] : t.projects) out.second += c[QueryKey::Sfgx];
        return out;
    };
    std::pair<uint64_t, uint64_t> seen{0, 0};
    while (running.load() > 0) {
        const auto now = sums();
        EXPECT_GE(now.first, seen.first);
        EXPECT_GE(now.second, seen.second);
        seen = now;
    }
    for (auto& t : threads) t.join();
    const uint64_t all = kThreads * kNames;
    EXPECT_EQ(sums(), std::make_pair(all, all));
}

TEST(UpdateStats, SavedCountsAreContinued) {
    StatsHistory saved;
    saved.add(18999, mixTimes(2));
    saved.add(19000, mixTimes(1));
    UpdateStats stats([] { return DayNumber{19000}; });
    stats.restore(saved);
    countMix(stats);
    const StatsHistory h = stats.snapshot();
    EXPECT_EQ(h.days.at(18999), mixTimes(2));
    EXPECT_EQ(h.days.at(19000), mixTimes(2));
    EXPECT_EQ(h.total, mixTimes(4));
}

TEST(UpdateStats, OldDaysLeaveTheHistoryButNotTheTotal) {
    StatsHistory saved;
    const DayNumber today = 20000;
    saved.add(today - kKeptDays, mixTimes(1));      // one day too old
    saved.add(today - kKeptDays + 1, mixTimes(1));  // the oldest kept
    UpdateStats stats([&] { return today; });
    stats.restore(saved);
    const StatsHistory h = stats.snapshot();
    ASSERT_EQ(h.days.size(), 1u);
    EXPECT_EQ(h.days.begin()->first, today - kKeptDays + 1);
    EXPECT_EQ(h.total, mixTimes(2));
    EXPECT_GE(kKeptDays, 90);
}

TEST(UpdateStats, InstancesAreKeptApartAndMayEndBeforeTheirThreads) {
    std::atomic<int> step{0};
    auto first = std::make_unique<UpdateStats>([] { return DayNumber{1}; });
    UpdateStats second([] { return DayNumber{1}; });
    std::thread worker([&] {
        first->countUnknownProject();
        second.countUnknownProject();
        second.countUnknownProject();
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        // `first` is gone; this thread still holds its block and lets go of
        // it when it meets a new UpdateStats.
        UpdateStats third([] { return DayNumber{1}; });
        third.countUnknownProject();
        second.countUnknownProject();
        EXPECT_EQ(third.totals().unknownProjects, 1u);
    });
    while (step.load() != 1) std::this_thread::yield();
    EXPECT_EQ(first->totals().unknownProjects, 1u);
    first.reset();
    step = 2;
    worker.join();
    EXPECT_EQ(second.totals().unknownProjects, 3u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// However many names clients make the server count, a day keeps at most
// kMaxFileNamesPerDay of them; the rest is one entry, and the overflow is
// told once per day.
TEST(UpdateStats, ADayTakesBoundedFileNamesAndCountsTheRestAsOther) {
    std::atomic<DayNumber> day{19000};
    UpdateStats stats([&] { return day.load(); });
    constexpr size_t kExtra = 500;
    auto countNames = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const std::string name = "f" + std::to_string(i);
            stats.countFileAnswer(name, FileAnswer::Whole200);
            stats.countFileBytes(name, 10);
            stats.countFileFinished(name);
        }
    };
    // Two threads on overlapping names: a name counted by both takes one
    // place in the day's register.
    std::thread other([&] { countNames(0, 100); });
    other.join();
    countNames(0, kMaxFileNamesPerDay + kExtra);
    EXPECT_EQ(stats.takeFileNameOverflow(), std::optional<DayNumber>(19000));
    EXPECT_EQ(stats.takeFileNameOverflow(), std::nullopt);
    countNames(kMaxFileNamesPerDay + kExtra, kMaxFileNamesPerDay + 2 * kExtra);
    EXPECT_EQ(stats.takeFileNameOverflow(), std::nullopt) << "told once a day";

    DayCounts today = stats.snapshot().days.at(19000);
    ASSERT_EQ(today.files.size(), kMaxFileNamesPerDay + 1);
    const FileCounts other_ = today.files.at(std::string(kOtherFiles));
    EXPECT_EQ(other_, (FileCounts{2 * kExtra, 0, 0, 20 * kExtra, 2 * kExtra}));
    EXPECT_EQ(today.files.at("f0"), (FileCounts{2, 0, 0, 20, 2}));
    // A name that made it in keeps counting under its name.
    stats.countFileAnswer("f1", FileAnswer::Range206);
    EXPECT_EQ(stats.snapshot().days.at(19000).files.at("f1").ranges, 1u);

    // The next day has a register of its own.
    day = 19001;
    countNames(kMaxFileNamesPerDay + 2 * kExtra, kMaxFileNamesPerDay + 2 * kExtra + 10);
    EXPECT_EQ(stats.snapshot().days.at(19001).files.size(), 10u);
    EXPECT_EQ(stats.takeFileNameOverflow(), std::nullopt);
}

}  // namespace
}  // namespace velmora
