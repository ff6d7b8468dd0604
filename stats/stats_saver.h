#pragma once
// StatsSaver: keeps the statistics file up to date while the program runs.
//
// Construction removes the temporary files of saves ended by a crash, reads
// the file keeping the names `keep` wants (one that cannot be used is set
// aside, see openStatsFile) and adds its counts to `stats`, then starts a thread that
// saves a snapshot every `interval` (at most a minute, so a kill loses at
// most the last minute) and once more at stop(). A save is skipped when
// nothing changed since the last one. The thread sleeps on a condition
// variable between saves; stop() wakes it at once.
//
// Messages for the log (a file set aside, a save that failed, the first
// save that worked again after failures, a day whose file names passed
// kMaxFileNamesPerDay) go to `report`, on the calling
// thread for the load and on the saver's thread afterwards. A failing save
// never stops counting; the next pass tries again.
//
// Owns its thread; refers to `stats`, which must outlive it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs_path.h"
#include "stats/stats_file.h"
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

    // Passes the thread has made (a save or a skip), and the saves that
    // worked: for tests that wait for a pass.
    uint64_t passes() const;
    uint64_t saves() const;

private:
    void run();
    // One pass: snapshot, and save when it differs from the last save.
    void pass();

    UpdateStats& stats_;
    const FsPath file_;
    const Report report_;
    const std::chrono::milliseconds interval_;

    // Only the saver's thread touches these after construction (and stop()
    // after joining it).
    StatsHistory lastSaved_;
    bool failing_ = false;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    uint64_t passes_ = 0;    // guarded by mutex_
    uint64_t saves_ = 0;     // guarded by mutex_
    std::thread thread_;
};

}  // namespace velmora
