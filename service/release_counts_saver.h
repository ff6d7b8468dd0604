#pragma once
// ReleaseCountsSaver: writes the counts per release (release_counts.h) to
// the file beside the table every interval while they change, and once more
// when it stops, so that the project commands show them and a restart goes
// on from them. Before its first save it removes what a crashed save of
// the counts left.
//
// Owns one thread, which waits on a condition variable between saves; not
// copyable.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    std::vector<ReleaseCountRow> lastSaved_;     // saver thread only (and the destructor after the join)
    bool failedBefore_ = false;                  // saver thread only: a failure is said once until a save works
    std::thread thread_;                         // last: starts after everything above exists
};

}  // namespace velmora
