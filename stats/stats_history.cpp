/*
 * Combines and compares count snapshots. The add methods fold one set of counts into another field
 * by field, building up from one project or file to a day, and from a day to a whole history.
 * countsSince and renameProject use the file-local helpers one day at a time.
 * StatsHistory::add(day, counts) feeds a day and the total together, so the total keeps every
 * count even after prune removes that day from `days`.
 */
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
    // operator[] creates a zeroed entry for a name this day does not hold yet, so a new name
    // starts with exactly the other day's counts.
    for (const auto& [name, c] : o.projects) projects[name].add(c);
    for (const auto& [name, c] : o.files) files[name].add(c);
    unknownProjects += o.unknownProjects;
}

void StatsHistory::add(DayNumber day, const DayCounts& counts) {
    // Skipping an empty day keeps `days` free of entries that hold nothing.
    if (counts.empty()) return;
    days[day].add(counts);
    total.add(counts);
}

void StatsHistory::add(const StatsHistory& o) {
    for (const auto& [day, counts] : o.days) days[day].add(counts);
    total.add(o.total);
}

void StatsHistory::prune(DayNumber today) {
    // Erases every day before today - (kKeptDays - 1). With today = 200 and kKeptDays = 100, days
    // up to 100 go and 101..200 stay. The total is not touched.
    days.erase(days.begin(), days.lower_bound(today - (kKeptDays - 1)));
}

namespace {

// Subtraction that stops at zero: less(5, 3) is 2 and less(3, 5) is 0, so a shrunken count never
// wraps around to near 2^64.
uint64_t less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

ProjectCounts minus(const ProjectCounts& a, const ProjectCounts& b) {
    ProjectCounts out;
    for (size_t i = 0; i < kQueryKeyCount; ++i) out.queries[i] = less(a.queries[i], b.queries[i]);
    out.gxwjBytes = less(a.gxwjBytes, b.gxwjBytes);
    out.unknownKey = less(a.unknownKey, b.unknownKey);
    return out;
}

FileCounts minus(const FileCounts& a, const FileCounts& b) {
    return {less(a.whole, b.whole), less(a.ranges, b.ranges), less(a.notModified, b.notModified),
            less(a.bytes, b.bytes), less(a.finished, b.finished)};
}

DayCounts minus(const DayCounts& a, const DayCounts& b) {
    DayCounts out;
    for (const auto& [name, c] : a.projects) {
        auto it = b.projects.find(name);
        const ProjectCounts d = it == b.projects.end() ? c : minus(c, it->second);
        // A name whose difference is all zeros is left out, so the result names only what grew.
        if (d != ProjectCounts{}) out.projects[name] = d;
    }
    for (const auto& [name, c] : a.files) {
        auto it = b.files.find(name);
        const FileCounts d = it == b.files.end() ? c : minus(c, it->second);
        if (d != FileCounts{}) out.files[name] = d;
    }
    out.unknownProjects = less(a.unknownProjects, b.unknownProjects);
    return out;
}

void renameIn(DayCounts& day, const Text& from, const Text& to) {
    auto it = day.projects.find(from);
    // A day without `from` is left as it is, and so is a rename to the same name.
    if (it == day.projects.end() || from == to) return;
    // The counts are copied before the erase invalidates `it`. They are then added to `to`, so if
    // `from` held 3 sfgx and `to` held 2, `to` ends with 5.
    const ProjectCounts moved = it->second;
    day.projects.erase(it);
    day.projects[to].add(moved);
}

}  // namespace

StatsHistory countsSince(const StatsHistory& now, const StatsHistory& before) {
    StatsHistory out;
    for (const auto& [day, counts] : now.days) {
        auto it = before.days.find(day);
        // A day absent from `before` counts whole. Days held only by `before` are never visited,
        // so they drop out of the result.
        DayCounts d = it == before.days.end() ? counts : minus(counts, it->second);
        if (!d.empty()) out.days[day] = std::move(d);
    }
    // The total is diffed on its own rather than summed from the days, so it also covers days
    // `now` no longer holds.
    out.total = minus(now.total, before.total);
    return out;
}

void renameProject(StatsHistory& history, const Text& from, const Text& to) {
    renameIn(history.total, from, to);
    for (auto& [day, counts] : history.days) renameIn(counts, from, to);
}

}  // namespace velmora
