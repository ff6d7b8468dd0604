/*
 * Ties a ReleaseCounts to its file: the constructor clears a crashed save's leftovers, notes the
 * loaded counts as already saved and starts the thread. run() calls saveIfChanged() every interval
 * until the destructor sets stop_, and the destructor saves once more after the join. Each save
 * takes the delta between the counters and lastSaved_, adds it to the file under the lock, and
 * moves lastSaved_ forward only if the write worked.
 */
#include "service/release_counts_saver.h"

#include <algorithm>
#include <vector>

#include "platform/file_lock.h"
#include "projects/release_files.h"

namespace velmora {

ReleaseCountsSaver::ReleaseCountsSaver(ReleaseCounts& counts, std::string databasePath,
                                       std::chrono::seconds interval, Problem problem)
    : counts_(counts), databasePath_(std::move(databasePath)), interval_(interval), problem_(std::move(problem)) {
    std::string ignored;
    // If the lock is not taken, the leftovers stay and the saver still starts.
    FileLock lock(ReleaseFiles::countsNameFor(databasePath_), &ignored);
    if (std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath_, &ignored);
        files && lock.held()) {
        files->removeCountsLeftovers();
    }
    // The counters start from what the file held at the load: only what
    // they counted beyond it is this process's to add.
    for (ReleaseCountRow& row : counts_.loadedCounts()) {
        ReleaseKey key{row.project, row.release};
        lastSaved_.emplace(std::move(key), std::move(row));
    }
    // Started last: run() reads lastSaved_, which must be filled first.
    thread_ = std::thread([this] { run(); });
}

ReleaseCountsSaver::~ReleaseCountsSaver() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // After the join only this thread touches lastSaved_, so the last save needs no lock.
    saveIfChanged();
}

void ReleaseCountsSaver::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_) {
        if (wake_.wait_for(hold, interval_, [this] { return stop_; })) break;
        // The mutex is released during the save, so the destructor can set stop_ without waiting
        // on the file.
        hold.unlock();
        saveIfChanged();
        hold.lock();
    }
}

void ReleaseCountsSaver::saveIfChanged() {
    const std::vector<ReleaseCountRow> now = counts_.snapshot();
    std::vector<ReleaseCountRow> added;
    for (const ReleaseCountRow& row : now) {
        ReleaseCountRow since{row.project, row.release, row.checks, row.downloads};
        if (auto it = lastSaved_.find({row.project, row.release}); it != lastSaved_.end()) {
            // Counters only grow; the guard keeps a damaged start from
            // wrapping around.
            since.checks -= std::min(since.checks, it->second.checks);
            since.downloads -= std::min(since.downloads, it->second.downloads);
        }
        if (since.checks != 0 || since.downloads != 0) added.push_back(std::move(since));
    }
    if (added.empty()) return;
    std::string why;
    bool saved = false;
    {
        FileLock lock(ReleaseFiles::countsNameFor(databasePath_), &why);
        if (lock.held()) {
            const std::vector<ReleaseCountRow> file =
                readReleaseCounts(databasePath_).value_or(std::vector<ReleaseCountRow>{});
            saved = writeReleaseCounts(databasePath_, mergeReleaseCounts(file, added, counts_.keptReleases()), &why);
        }
    }
    if (!saved) {
        if (!failedBefore_) problem_("cannot save the counts per release: " + why + " (tried again every interval)");
        failedBefore_ = true;
        // lastSaved_ stays as it was, so the next save adds this delta again along with anything
        // newer.
        return;
    }
    failedBefore_ = false;
    // The snapshot from before the write is recorded, so counts made during the save go into the
    // next one.
    for (const ReleaseCountRow& row : now) lastSaved_[{row.project, row.release}] = row;
}

}  // namespace velmora
