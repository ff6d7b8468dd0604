#pragma once
// StatsSaver: keeps the statistics file up to date while the program runs,
// also when other processes (the window and a headless server, two servers)
// count into the same file.
//
// Construction removes the temporary files of saves ended by a crash, reads
// the file keeping the names `keep` wants (one that cannot be used is set
// aside, see openStatsFile) and adds its counts to `stats`, then starts a
// thread that saves every `interval` (at most a minute, so a kill loses at
// most the last minute) and once more at stop(). A save merges: under the
// file's lock it adds what this process counted since its last save to
// what the file holds then (mergeIntoStatsFile), so the counts of several
// processes add up instead of overwriting each other. A pass with nothing
// new counted writes nothing. The thread sleeps on a condition variable
// between saves; stop() and a rename wake it at once.
//
// folderCounts() is what the file holds plus what this process has not
// saved yet: the counts of everything that serves the data folder, which
// the window shows.
//
// Messages for the log (a file set aside, a save that failed, the first
// save that worked again after failures, a day whose file names passed
// kMaxFileNamesPerDay) go to `report`, on the calling thread for the load
// and on the saver's thread afterwards. A failing save never stops
// counting; the next pass tries again.
//
// Owns its thread; refers to `stats`, which must outlive it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_path.h"
#include "stats/stats_file.h"
#include "stats/stats_merge.h"
#include "stats/update_stats.h"

namespace velmora {

class StatsSaver {
public:
    using Report = std::function<void(const std::string&)>;
    static constexpr std::chrono::milliseconds kDefaultInterval{60'000};

    StatsSaver(UpdateStats& stats, FsPath file, Report report,
               std::chrono::milliseconds interval = kDefaultInterval, const StatsNameFilter& keep = {});
    ~StatsSaver();  // stop()
    StatsSaver(const StatsSaver&) = delete;
    StatsSaver& operator=(const StatsSaver&) = delete;

    // Saves what changed and ends the thread. Called by the thread that
    // owns the saver; a second call does nothing.
    void stop();

    // The data folder's counts: the file as it is now plus what this
    // process counted since its last save (renames pending included). Any
    // thread; reads the file.
    StatsHistory folderCounts();
    // A project was renamed in the table (GBK names): its counts, in the
    // file and those of this process not yet saved, go to the new name at
    // once (the saver's next pass, started now). Any thread.
    void renameProject(const Text& from, const Text& to);

    // Passes the thread has made (a save or a skip), and the saves that
    // worked: for tests that wait for a pass.
    uint64_t passes() const;
    uint64_t saves() const;

private:
    void run();
    // One pass: merges what was counted since the last save into the file.
    void pass();

    UpdateStats& stats_;
    const FsPath file_;
    const Report report_;
    const std::chrono::milliseconds interval_;
    const StatsNameFilter keep_;

    bool failing_ = false;  // the saver's thread only (and stop() after joining it)

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // This process's counts as of the last save that reached the file
    // (with what was loaded at the start); guarded by mutex_.
    StatsHistory lastSaved_;
    std::vector<ProjectRename> renames_;  // not yet in the file; guarded by mutex_
    bool stopping_ = false;               // guarded by mutex_
    bool passNow_ = false;                // guarded by mutex_
    uint64_t passes_ = 0;                 // guarded by mutex_
    uint64_t saves_ = 0;                  // guarded by mutex_
    std::thread thread_;
};

}  // namespace velmora
