#include "stats/stats_saver.h"

#include "stats/stats_file.h"

namespace velmora {

StatsSaver::StatsSaver(UpdateStats& stats, FsPath file, Report report, std::chrono::milliseconds interval,
                       const StatsNameFilter& keep)
    : stats_(stats), file_(std::move(file)), report_(std::move(report)), interval_(interval) {
    removeStatsLeftovers(file_);
    StatsFileOpen opened = openStatsFile(file_, keep);
    if (!opened.message.empty() && report_) report_(opened.message);
    stats_.restore(opened.history);
    // The file holds what was loaded; while the snapshot shows just that
    // (nothing counted yet, no day dropped), there is nothing to save, so an
    // idle start does not rewrite the file.
    lastSaved_ = stats_.snapshot();
    if (lastSaved_ != opened.history) lastSaved_ = StatsHistory{};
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

void StatsSaver::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        const bool stopping = wake_.wait_for(lock, interval_, [this] { return stopping_; });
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
    if (now == lastSaved_) return;
    std::string why;
    if (!writeStatsFile(file_, now, &why)) {
        if (!failing_ && report_) report_("cannot save the statistics: " + why + "; counting goes on");
        failing_ = true;
        return;
    }
    if (failing_ && report_) report_("statistics saved again to " + file_.str());
    failing_ = false;
    lastSaved_ = std::move(now);
    std::lock_guard<std::mutex> hold(mutex_);
    ++saves_;
}

}  // namespace velmora
