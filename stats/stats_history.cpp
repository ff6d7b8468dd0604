#include "stats/stats_history.h"

namespace velmora {

void ProjectCounts::add(const ProjectCounts& o) {
    for (size_t i = 0; i < kQueryKeyCount; ++i) queries[i] += o.queries[i];
    gxwjBytes += o.gxwjBytes;
    unknownKey += o.unknownKey;
}

void FileCounts::add(const FileCounts& o) {
    whole += o.whole;
    ranges += o.ranges;
    notModified += o.notModified;
    bytes += o.bytes;
    finished += o.finished;
}

void DayCounts::add(const DayCounts& o) {
    for (const auto& [name, c] : o.projects) projects[name].add(c);
    for (const auto& [name, c] : o.files) files[name].add(c);
    unknownProjects += o.unknownProjects;
}

void StatsHistory::add(DayNumber day, const DayCounts& counts) {
    if (counts.empty()) return;
    days[day].add(counts);
    total.add(counts);
}

void StatsHistory::add(const StatsHistory& o) {
    for (const auto& [day, counts] : o.days) days[day].add(counts);
    total.add(o.total);
}

void StatsHistory::prune(DayNumber today) {
    days.erase(days.begin(), days.lower_bound(today - (kKeptDays - 1)));
}

}  // namespace velmora
