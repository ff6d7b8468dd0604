#pragma once
// The counts themselves, as plain values: what one day (or all days
// together) holds, and the history of days. Copies of these are what the
// saver writes, the metrics page shows and the front ends read; the live
// counters behind them are in update_stats.h.
//
// Only known projects and answered files are kept by name, so the number of
// names is bounded by the project table and the public folder, never by what
// clients send. No client address is kept.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "stats/local_day.h"
#include "stats/query_key.h"

namespace velmora {

// One project (by its name, GBK bytes as in the table).
struct ProjectCounts {
    std::array<uint64_t, kQueryKeyCount> queries{};  // answered, by QueryKey
    uint64_t gxwjBytes = 0;                           // body bytes of the gxwj answers
    uint64_t unknownKey = 0;                          // queries with a key outside the four

    uint64_t& operator[](QueryKey k) { return queries[static_cast<size_t>(k)]; }
    uint64_t operator[](QueryKey k) const { return queries[static_cast<size_t>(k)]; }
    void add(const ProjectCounts& o);
    bool operator==(const ProjectCounts&) const = default;
};

// One file of the public folder (by its path below that folder, as the
// file system spells it).
struct FileCounts {
    uint64_t whole = 0;        // 200 answers
    uint64_t ranges = 0;       // 206 answers
    uint64_t notModified = 0;  // 304 answers
    uint64_t bytes = 0;        // body bytes sent
    uint64_t finished = 0;     // downloads whose last byte reached the file's end
    void add(const FileCounts& o);
    bool operator==(const FileCounts&) const = default;
};

struct DayCounts {
    std::map<Text, ProjectCounts> projects;
    std::map<std::string, FileCounts> files;
    uint64_t unknownProjects = 0;  // queries naming no project of the table

    void add(const DayCounts& o);
    bool empty() const { return projects.empty() && files.empty() && unknownProjects == 0; }
    bool operator==(const DayCounts&) const = default;
};

// Public file names a day may add to the counts; a day's further names are
// counted together under kOtherFiles. The public folder bounds the names
// already (only files that exist are counted); this bounds a huge folder.
inline constexpr size_t kMaxFileNamesPerDay = 4096;
// The name that stands for the files of a day beyond kMaxFileNamesPerDay.
// A file's name never starts with "/", so no file can take it.
inline constexpr std::string_view kOtherFiles = "/other";

// Days kept: at least this many, counting today.
inline constexpr int kKeptDays = 100;

struct StatsHistory {
    DayCounts total;                     // every day ever counted, also the ones dropped from `days`
    std::map<DayNumber, DayCounts> days; // by local date

    // Adds `counts` to `day` and to the total.
    void add(DayNumber day, const DayCounts& counts);
    // Adds another history (days and total).
    void add(const StatsHistory& o);
    // Drops the days older than kKeptDays counting back from `today`; the
    // total keeps them.
    void prune(DayNumber today);
    bool operator==(const StatsHistory&) const = default;
};

// What `now` holds beyond `before`, day by day and in the total: the counts
// made between two snapshots of the same counters (counts only grow; a day
// that `now` no longer holds is left out, a count below the earlier one
// gives 0).
StatsHistory countsSince(const StatsHistory& now, const StatsHistory& before);
// Moves the counts of project `from` to project `to` (added to what `to`
// holds), in the total and on every day: a renamed project keeps its history.
void renameProject(StatsHistory& history, const Text& from, const Text& to);

}  // namespace velmora
