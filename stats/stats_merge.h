#pragma once
// Several processes on one data folder (the window and a headless server,
// or two servers) count into one statistics file: a save adds what this
// process counted since its last save to what the file holds at that moment,
// under a lock that every saving process takes, so that no save overwrites
// another's counts. The file is still replaced whole and atomically; readers
// (project stats, the window) need no lock.
//
// The lock (platform/file_lock.h) is "update-stats.txt.lock", held for the
// read, the addition and the write.
#include <string>
#include <vector>

#include "platform/fs_path.h"
#include "platform/text.h"
#include "stats/local_day.h"
#include "stats/stats_file.h"
#include "stats/stats_history.h"

namespace velmora {

// A project renamed in the table: its counts go with it.
struct ProjectRename {
    Text from;
    Text to;
};

struct StatsMerge {
    bool ok = false;
    StatsHistory merged;  // what the file holds after the merge
    std::string message;  // for the log: the file was set aside (it could not be used)
    std::string why;      // when not ok: nothing was written
};

// Under the lock: reads the file (one that cannot be used is set aside as at
// a start), moves the counts of each renamed project to its new name, adds
// `counted` (renamed likewise), drops days older than kKeptDays before
// `today`, and writes the file.
StatsMerge mergeIntoStatsFile(const FsPath& file, StatsHistory counted, const std::vector<ProjectRename>& renames,
                              DayNumber today, const StatsNameFilter& keep = {});

}  // namespace velmora
