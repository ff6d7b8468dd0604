#pragma once
// ReleaseCounts: how many checks (sfgx) and downloads (gxwj) each release of
// a project answered, so that a publisher sees what a staged release got
// before widening it. Counted on the query path with one relaxed atomic
// increment; kept in "<table>.release-counts" beside the table (saved by
// the server, whether headless or started from the window, read by the
// project commands), for the releases that the history keeps and the staged
// ones. Several processes on one data folder add their counts up in the
// file (mergeReleaseCounts, release_counts_saver.h).
//
// A counter, once made, lives as long as the ReleaseCounts: the query path
// holds plain pointers to counters that a newer set of releases may no
// longer name. Counters are made only when the releases are reloaded, so
// their number stays that of the releases the process has seen.
//
// File: one line per release, "<name as hex> <release> <checks> <downloads>",
// then "end"; the same hex as the release history ("-" for an empty name).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace velmora {

struct ReleaseCounter {
    std::atomic<uint64_t> checks{0};
    std::atomic<uint64_t> downloads{0};
};

struct ReleaseCountRow {
    Text project;
    uint64_t release = 0;
    uint64_t checks = 0;
    uint64_t downloads = 0;
    bool operator==(const ReleaseCountRow&) const = default;
};

using ReleaseKey = std::pair<Text, uint64_t>;

class ReleaseCounts {
public:
    // The counter of one release, made (from what load() read) on first
    // use. Any thread; not for the query path, which keeps the pointer.
    ReleaseCounter* counterFor(const Text& project, uint64_t release);
    // The releases whose counts are kept and shown: those of the latest
    // set of releases. Any thread.
    void keepOnly(std::set<ReleaseKey> releases);
    // The releases of the latest keepOnly(). Any thread.
    std::set<ReleaseKey> keptReleases() const;
    // The kept releases' counts, by project and release. Any thread.
    std::vector<ReleaseCountRow> snapshot() const;
    // Counts read from the file at start; they go on from there.
    void load(const std::vector<ReleaseCountRow>& rows);
    // What load() read, for every release it named. Any thread.
    std::vector<ReleaseCountRow> loadedCounts() const;

private:
    mutable std::mutex mutex_;
    std::map<ReleaseKey, std::unique_ptr<ReleaseCounter>> counters_;  // guarded by mutex_; never erased
    std::map<ReleaseKey, ReleaseCountRow> loaded_;                     // guarded by mutex_
    std::set<ReleaseKey> kept_;                                        // guarded by mutex_
};

// What a save writes: the file's rows with `added` (per release) added to
// them, keeping the rows of the `kept` releases and those of releases newer
// than the newest kept one of their project (another process may have read
// a newer history first); rows of a project with no kept release go. Rows
// come out by project and release.
std::vector<ReleaseCountRow> mergeReleaseCounts(const std::vector<ReleaseCountRow>& file,
                                                const std::vector<ReleaseCountRow>& added,
                                                const std::set<ReleaseKey>& kept);

std::string serializeReleaseCounts(const std::vector<ReleaseCountRow>& rows);
std::optional<std::vector<ReleaseCountRow>> parseReleaseCounts(std::string_view text);

// The counts file beside the table `databasePath` (UTF-8): read (nullopt
// when missing or damaged) and replaced atomically.
std::optional<std::vector<ReleaseCountRow>> readReleaseCounts(const std::string& databasePath);
bool writeReleaseCounts(const std::string& databasePath, const std::vector<ReleaseCountRow>& rows, std::string* why);

// The metrics page's lines of the counts (Prometheus text format).
std::string releaseMetrics(const std::vector<ReleaseCountRow>& rows);

}  // namespace velmora
