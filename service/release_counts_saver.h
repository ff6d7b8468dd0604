#pragma once
// ReleaseCountsSaver: adds what this process counted per release
// (release_counts.h) to the file beside the table every interval while the
// counts change, and once more when it stops, so that the project commands
// show them and a restart goes on from them. Several processes on one data
// folder (the window and a headless server) each add their own: a save
// holds the lock "<table>.release-counts.lock" (platform/file_lock.h), reads
// the file as it is then (missing or damaged: empty), adds this process's
// counts since its last save (since the load, at first) and replaces the
// file, keeping only releases that some history still keeps
// (mergeReleaseCounts). Before its first save it removes what a crashed save
// of the counts left, under the same lock, so no other save is under way.
//
// Owns one thread, which waits on a condition variable between saves; not
// copyable.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "service/release_counts.h"

namespace velmora {

class ReleaseCountsSaver {
public:
    using Problem = std::function<void(const std::string& message)>;  // UTF-8

    ReleaseCountsSaver(ReleaseCounts& counts, std::string databasePath, std::chrono::seconds interval,
                       Problem problem);
    // Saves a last time and joins the thread.
    ~ReleaseCountsSaver();
    ReleaseCountsSaver(const ReleaseCountsSaver&) = delete;
    ReleaseCountsSaver& operator=(const ReleaseCountsSaver&) = delete;

private:
    void run();
    void saveIfChanged();

    ReleaseCounts& counts_;
    const std::string databasePath_;
    const std::chrono::seconds interval_;
    const Problem problem_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;                          // guarded by mutex_
    // What the counters showed at the last save (what load() read, before
    // the first), by release. Saver thread only (and the destructor after
    // the join).
    std::map<ReleaseKey, ReleaseCountRow> lastSaved_;
    bool failedBefore_ = false;                  // saver thread only: a failure is said once until a save works
    std::thread thread_;                         // last: starts after everything above exists
};

}  // namespace velmora
