#include "service/release_counts_saver.h"

#include "projects/release_files.h"

namespace velmora {

ReleaseCountsSaver::ReleaseCountsSaver(ReleaseCounts& counts, std::string databasePath,
                                       std::chrono::seconds interval, Problem problem)
    : counts_(counts), databasePath_(std::move(databasePath)), interval_(interval), problem_(std::move(problem)) {
    std::string ignored;
    if (std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath_, &ignored)) {
        files->removeCountsLeftovers();
    }
    lastSaved_ = counts_.snapshot();
    thread_ = std::thread([this] { run(); });
}

ReleaseCountsSaver::~ReleaseCountsSaver() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    saveIfChanged();
}

void ReleaseCountsSaver::run() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stop_) {
        if (wake_.wait_for(hold, interval_, [this] { return stop_; })) break;
        hold.unlock();
        saveIfChanged();
        hold.lock();
    }
}

void ReleaseCountsSaver::saveIfChanged() {
    std::vector<ReleaseCountRow> now = counts_.snapshot();
    if (now == lastSaved_) return;
    std::string why;
    if (!writeReleaseCounts(databasePath_, now, &why)) {
        if (!failedBefore_) problem_("cannot save the counts per release: " + why + " (tried again every interval)");
        failedBefore_ = true;
        return;
    }
    failedBefore_ = false;
    lastSaved_ = std::move(now);
}

}  // namespace velmora
