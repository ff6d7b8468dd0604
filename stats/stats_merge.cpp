#include "stats/stats_merge.h"

#include "platform/file_lock.h"

namespace velmora {

StatsMerge mergeIntoStatsFile(const FsPath& file, StatsHistory counted, const std::vector<ProjectRename>& renames,
                              DayNumber today, const StatsNameFilter& keep) {
    StatsMerge out;
    FileLock lock(file.str(), &out.why);
    if (!lock.held()) return out;
    // As at a start: a file that cannot be used is set aside, not lost.
    StatsFileOpen opened = openStatsFile(file, keep);
    out.message = std::move(opened.message);
    StatsHistory merged = std::move(opened.history);
    for (const ProjectRename& r : renames) {
        renameProject(merged, r.from, r.to);
        renameProject(counted, r.from, r.to);
    }
    merged.add(counted);
    merged.prune(today);
    if (!writeStatsFile(file, merged, &out.why)) return out;
    out.ok = true;
    out.merged = std::move(merged);
    return out;
}

}  // namespace velmora
