// Counts per release saved by several processes on one table: each adds what
// it counted since its start to the file as it finds it, never overwriting
// another's; rows of releases that no history keeps any more go, rows of a
// release that another process knows first stay.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <memory>

#include "service/release_counts.h"
#include "service/release_counts_saver.h"
#include "test_support/temp_dir.h"

namespace velmora {

// Rows as text in a failure's message.
void PrintTo(const ReleaseCountRow& r, std::ostream* out) {
    *out << '{' << r.project << " #" << r.release << ' ' << r.checks << '/' << r.downloads << '}';
}

namespace {

// One process: its counts start from the file (as a start reads it) and its
// saver adds them to the file when it goes.
struct Process {
    std::unique_ptr<ReleaseCounts> counts = std::make_unique<ReleaseCounts>();
    std::vector<std::string> problems;
    std::unique_ptr<ReleaseCountsSaver> saver;
};

struct Counted {
    size_t process;
    uint64_t release;
    uint64_t checks;
    uint64_t downloads;
};

TEST(ReleaseCountsSaverTest, ProcessesOnOneFileAddUpAndKeepOnlyReleasesSomeHistoryKeeps) {
    const struct {
        const char* what;
        std::vector<ReleaseCountRow> fileBefore;
        const char* damaged;  // else the file's text instead
        std::vector<std::set<ReleaseKey>> keptBy;  // one set per process
        std::vector<Counted> counted;
        std::vector<size_t> stopOrder;
        std::vector<ReleaseCountRow> fileAfter;
    } cases[] = {
        {"a restart adds to what it read, not the read counts again",
         {{"demo", 1, 10, 2}},
         nullptr,
         {{{"demo", 1}}},
         {{0, 1, 1, 0}},
         {0},
         {{"demo", 1, 11, 2}}},
        {"two processes add up whichever stops last",
         {{"demo", 1, 10, 2}},
         nullptr,
         {{{"demo", 1}, {"demo", 2}}, {{"demo", 1}, {"demo", 2}}},
         {{0, 1, 3, 0}, {1, 1, 5, 1}, {1, 2, 1, 1}},
         {0, 1},
         {{"demo", 1, 18, 3}, {"demo", 2, 1, 1}}},
        {"a process that counted nothing writes nothing over another's",
         {{"demo", 1, 10, 2}},
         nullptr,
         {{{"demo", 1}}, {{"demo", 1}}},
         {{0, 1, 4, 4}},
         {0, 1},
         {{"demo", 1, 14, 6}}},
        {"a release the history no longer keeps is dropped",
         {{"demo", 1, 10, 0}, {"demo", 2, 4, 0}},
         nullptr,
         {{{"demo", 2}, {"demo", 3}}, {{"demo", 1}, {"demo", 2}}},
         {{0, 3, 2, 0}, {1, 2, 1, 0}},
         {1, 0},
         {{"demo", 2, 5, 0}, {"demo", 3, 2, 0}}},
        {"a release newer than this process knows stays",
         {{"demo", 1, 10, 0}, {"demo", 2, 4, 0}},
         nullptr,
         {{{"demo", 1}, {"demo", 2}}, {{"demo", 1}, {"demo", 2}, {"demo", 3}}},
         {{1, 3, 4, 0}, {0, 1, 1, 0}},
         {1, 0},
         {{"demo", 1, 11, 0}, {"demo", 2, 4, 0}, {"demo", 3, 4, 0}}},
        {"a damaged file counts as empty and is replaced",
         {},
         "64656d6f 1 99 99\n",  // cut: no end line
         {{{"demo", 1}}, {{"demo", 1}}},
         {{0, 1, 2, 0}, {1, 1, 1, 1}},
         {0, 1},
         {{"demo", 1, 3, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string table = (dir.path() / "sjk.dll").string();
        if (c.damaged) {
            std::ofstream(table + ".release-counts", std::ios::binary) << c.damaged;
        } else if (!c.fileBefore.empty()) {
            std::string why;
            ASSERT_TRUE(writeReleaseCounts(table, c.fileBefore, &why)) << why;
        }
        std::vector<Process> processes(c.keptBy.size());
        for (size_t i = 0; i < processes.size(); ++i) {
            Process& p = processes[i];
            if (std::optional<std::vector<ReleaseCountRow>> rows = readReleaseCounts(table)) p.counts->load(*rows);
            p.saver = std::make_unique<ReleaseCountsSaver>(
                *p.counts, table, std::chrono::seconds(3600),
                [&p](const std::string& message) { p.problems.push_back(message); });
            // The history may be read after the saver exists (the window's).
            p.counts->keepOnly(c.keptBy[i]);
        }
        for (const Counted& n : c.counted) {
            ReleaseCounter* counter = processes[n.process].counts->counterFor("demo", n.release);
            counter->checks.fetch_add(n.checks);
            counter->downloads.fetch_add(n.downloads);
        }
        // Each save reads the file as the saves before it left it.
        for (size_t i : c.stopOrder) processes[i].saver.reset();
        EXPECT_EQ(readReleaseCounts(table), c.fileAfter);
        for (const Process& p : processes) EXPECT_TRUE(p.problems.empty()) << p.problems.front();
    }
}

TEST(ReleaseCountsSaverTest, TheMergeKeepsKeptAndNewerReleasesAndAddsPerRelease) {
    const std::vector<ReleaseCountRow> file = {
        {"demo", 1, 10, 0}, {"demo", 2, 5, 1}, {"demo", 4, 7, 0}, {"other", 9, 1, 1}, {"", 2, 3, 3}};
    const std::vector<ReleaseCountRow> added = {{"demo", 2, 1, 0}, {"demo", 3, 2, 2}, {"", 1, 1, 1}};
    const std::set<ReleaseKey> kept = {{"demo", 2}, {"demo", 3}, {"", 1}};
    // demo #1 is older than the newest kept and not kept: gone; demo #4 is
    // newer: another process knows it; "other" has no kept release: removed.
    EXPECT_EQ(mergeReleaseCounts(file, added, kept),
              (std::vector<ReleaseCountRow>{
                  {"", 1, 1, 1}, {"", 2, 3, 3}, {"demo", 2, 6, 1}, {"demo", 3, 2, 2}, {"demo", 4, 7, 0}}));
}

}  // namespace
}  // namespace velmora
