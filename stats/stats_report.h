#pragma once
// The counts as the front ends show them: per project today and over all
// days (the project list's columns), the checks and downloads of the last N
// days (the chart), and the report of `project stats [NAME] [--days N]
// [--json]` with its exact JSON and its UTF-8 table.
//
// A project's checks are its answered sfgx queries (a client asking whether
// there is an update); its downloads are its answered gxwj queries (the
// update file fetched). Every key's count is in the report too.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "stats/stats_history.h"

namespace velmora {

uint64_t checksOf(const ProjectCounts& c);
uint64_t downloadsOf(const ProjectCounts& c);

struct ProjectSummary {
    Text name;  // GBK, as in the table
    ProjectCounts today;
    ProjectCounts total;
};

// One summary per name of `names`, in that order (zeros for a name without
// counts): give the table's names to show every project, counted or not.
std::vector<ProjectSummary> summarize(const StatsHistory& history, DayNumber today, const std::vector<Text>& names);
// The names of every project counted (all days), in byte order.
std::vector<Text> countedProjects(const StatsHistory& history);

struct DayPoint {
    DayNumber day = 0;
    uint64_t checks = 0;
    uint64_t downloads = 0;
    bool operator==(const DayPoint&) const = default;
};

// The last `days` days up to and including today, oldest first, one point
// per day (zeros where nothing was counted). `days` is clamped to
// 1..kKeptDays.
std::vector<DayPoint> dailySeries(const StatsHistory& history, std::string_view project, DayNumber today, int days);

struct ProjectReport {
    ProjectSummary summary;
    std::vector<DayPoint> daily;
};

struct FileReport {
    std::string name;  // path below the public folder, file-system bytes
    FileCounts today;
    FileCounts total;
};

struct StatsReport {
    DayNumber today = 0;
    int days = 0;  // as clamped
    std::vector<ProjectReport> projects;
    uint64_t unknownProjectsToday = 0;
    uint64_t unknownProjectsTotal = 0;
    bool withFiles = false;
    std::vector<FileReport> files;  // when withFiles, in byte order
};

// The report of the projects `names` (in that order) over the last `days`
// days; `withFiles` adds the public files counted.
StatsReport buildStatsReport(const StatsHistory& history, DayNumber today, int days, const std::vector<Text>& names,
                             bool withFiles);

// Exact JSON (UTF-8, keys in a fixed order, one project or file a line),
// ended by a line break. write* put it out piece by piece.
std::string renderStatsJson(const StatsReport& report);
void writeStatsJson(std::ostream& out, const StatsReport& report);
// A table for people (UTF-8, columns aligned for East Asian wide
// characters, names escaped as terminalText says), ended by a line break.
std::string renderStatsTable(const StatsReport& report);
void writeStatsTable(std::ostream& out, const StatsReport& report);

}  // namespace velmora
