#include "stats/stats_saver.h"

#include "stats/stats_file.h"

namespace velmora {

StatsSaver::StatsSaver(UpdateStats& stats, FsPath file, Report report, std::chrono::milliseconds interval,
                       const StatsNameFilter& keep)
    : stats_(stats), file_(std::move(file)), report_(std::move(report)), interval_(interval), keep_(keep) {
    removeStatsLeftovers(file_);
    StatsFileOpen opened = openStatsFile(file_, keep_);
    if (!opened.message.empty() && report_) report_(opened.message);
    stats_.restore(opened.history);
    // What the file held is not this process's to add again: only counts
    // beyond it (also any made before the saver existed) are merged into it.
    lastSaved_ = std::move(opened.history);
    thread_ = std::thread([this] { run(); });
}

StatsSaver::~StatsSaver() { stop(); }

void StatsSaver::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

uint64_t StatsSaver::passes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return passes_;
}

uint64_t StatsSaver::saves() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return saves_;
}

void StatsSaver::renameProject(const Text& from, const Text& to) {
    if (from == to) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        renames_.push_back({from, to});
        passNow_ = true;
    }
    wake_.notify_all();
}

StatsHistory StatsSaver::folderCounts() {
    const StatsHistory now = stats_.snapshot();
    // Under mutex_, a save cannot land between the file read and lastSaved_.
    std::lock_guard<std::mutex> hold(mutex_);
    const StatsFileRead read = readStatsFile(file_, keep_);
    StatsHistory out = read.state == StatsFileState::Loaded ? read.history : StatsHistory{};
    out.add(countsSince(now, lastSaved_));
    for (const ProjectRename& r : renames_) velmora::renameProject(out, r.from, r.to);
    return out;
}

void StatsSaver::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait_for(lock, interval_, [this] { return stopping_ || passNow_; });
        const bool stopping = stopping_;
        passNow_ = false;
        lock.unlock();
        pass();
        lock.lock();
        ++passes_;
        if (stopping) return;
    }
}

void StatsSaver::pass() {
    if (const std::optional<DayNumber> full = stats_.takeFileNameOverflow(); full && report_) {
        report_("more than " + std::to_string(kMaxFileNamesPerDay) + " public file names were counted on " +
                dayText(*full) + "; the further ones of that day are counted together as \"" +
                std::string(kOtherFiles) + "\"");
    }
    StatsHistory now = stats_.snapshot();
    std::unique_lock<std::mutex> hold(mutex_);
    StatsHistory counted = countsSince(now, lastSaved_);
    if (counted.days.empty() && counted.total.empty() && renames_.empty()) return;
    std::vector<ProjectRename> renames = renames_;
    // The file is read, added to and written under its own lock; mutex_ is
    // held too, so that folderCounts() never adds this process's counts to
    // a file that has them already.
    StatsMerge merge = mergeIntoStatsFile(file_, std::move(counted), renames, stats_.today(), keep_);
    if (!merge.message.empty() && report_) report_(merge.message);
    if (!merge.ok) {
        if (!failing_ && report_) report_("cannot save the statistics: " + merge.why + "; counting goes on");
        failing_ = true;
        return;
    }
    if (failing_ && report_) report_("statistics saved again to " + file_.str());
    failing_ = false;
    lastSaved_ = std::move(now);
    renames_.erase(renames_.begin(), renames_.begin() + static_cast<std::ptrdiff_t>(renames.size()));
    ++saves_;
}

}  // namespace velmora
