#include "service/table_reloader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/release_files.h"
#include "service/update_service.h"

namespace velmora {
namespace {

// What tells one version of the file from the next: the link's target when
// the table is a link, then the file's inode, size and change time.
std::string fileState(const std::string& path) {
    std::string state;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) state = std::string(target, static_cast<size_t>(n)) + "|";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return state + "missing:" + std::to_string(errno);
    return state + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
           ":" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string parentOf(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

constexpr uint32_t kFolderEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

TableReloader::TableReloader(UpdateService& service, std::string databasePath, Report report)
    : service_(service),
      databasePath_(std::move(databasePath)),
      report_(std::move(report)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      stagedPath_(parentOf(databasePath_) + "/" +
                  ReleaseFiles::bookNameFor(std::filesystem::path(databasePath_).filename().string())) {
    if (!inotify_.valid()) {
        report_(false, std::string("cannot watch the project table (") + std::strerror(errno) +
                           "); reload with SIGHUP");
    } else {
        arm();
    }
    // The table was read just before; a change from here on is new.
    lastState_ = fileState(databasePath_);
    // The staged releases as they are now; said only when they cannot be
    // read, so that the serving line stays the first on the output.
    lastStagedState_ = fileState(stagedPath_);
    reloadStaged(false, /*quiet=*/true);
    thread_ = std::thread([this] { run(); });
}

TableReloader::~TableReloader() {
    stop_.store(true);
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // The counter cannot overflow with this few writes; nothing to do.
    }
    thread_.join();
}

void TableReloader::requestReload() {
    requested_.store(true);
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
    }
}

void TableReloader::run() {
    for (;;) {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        const int n = ::poll(fds, inotify_.valid() ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            if (::read(wake_.get(), &count, sizeof count) < 0) {
            }
        }
        if (stop_.load()) return;
        bool changed = false;
        bool stagedChanged = false;
        if (inotify_.valid() && (fds[1].revents & POLLIN)) {
            drainEvents();
            // A folder or link replaced since: watch what the path names now.
            arm();
            changed = fileState(databasePath_) != lastState_;
            stagedChanged = fileState(stagedPath_) != lastStagedState_;
        }
        const bool requested = requested_.exchange(false);
        if (changed || requested) reload(requested);
        if (stagedChanged || requested) reloadStaged(requested, false);
    }
}

void TableReloader::drainEvents() {
    alignas(inotify_event) char buf[8192];
    while (::read(inotify_.get(), buf, sizeof buf) > 0) {
    }
}

void TableReloader::arm() {
    const std::string folder = parentOf(databasePath_);
    std::vector<std::pair<std::string, uint32_t>> wanted = {
        {folder, kFolderEvents},
        // The folder itself replaced (renamed over, or made anew).
        {parentOf(folder), IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR},
    };
    // The table a link: changes happen where its target is.
    std::error_code ec;
    if (std::filesystem::is_symlink(databasePath_, ec)) {
        const std::filesystem::path target = std::filesystem::weakly_canonical(databasePath_, ec);
        if (!ec) wanted.emplace_back(parentOf(target.string()), kFolderEvents);
    }
    std::vector<int> now;
    for (const auto& [path, mask] : wanted) {
        const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask);
        if (wd >= 0) {
            now.push_back(wd);
        } else if (path == folder && !unwatchableReported_) {
            unwatchableReported_ = true;
            report_(false, "cannot watch " + folder + " for a new project table (" + std::strerror(errno) +
                               "); it is watched again once it exists, and SIGHUP reloads");
        }
    }
    // Watches of folders no longer on the path (a replaced folder, an old
    // link target) go; removing one queues one last event, after which
    // nothing is left to remove.
    for (int wd : watches_) {
        if (std::find(now.begin(), now.end(), wd) == now.end()) ::inotify_rm_watch(inotify_.get(), wd);
    }
    watches_ = std::move(now);
}

void TableReloader::reload(bool requested) {
    const std::string state = fileState(databasePath_);
    const bool newState = state != lastState_;
    lastState_ = state;
    MemDatabase fresh;
    if (!openProjectTable(fresh, databasePath_)) {
        if (requested || newState) {
            report_(false, "cannot reload the project table " + databasePath_ + ": " +
                               gbkToUtf8(fresh.errorText()) + " (the projects loaded before stay in service)");
        }
        return;
    }
    const int32_t count = fresh.recordCount();
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        std::swap(service_.projectStore, fresh);
    }
    service_.tableReloads.fetch_add(1, std::memory_order_relaxed);
    // `fresh` now holds the old table, freed here, outside the lock.
    report_(true, "reloaded the project table " + databasePath_ + ": " + std::to_string(count) +
                      (count == 1 ? " project" : " projects"));
}

void TableReloader::reloadStaged(bool requested, bool quiet) {
    const std::string state = fileState(stagedPath_);
    const bool newState = state != lastStagedState_;
    lastStagedState_ = state;
    std::shared_ptr<const StagedReleases> previous;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        previous = service_.staged;
    }
    std::string why;
    std::shared_ptr<const StagedReleases> fresh = loadStagedReleases(databasePath_, previous.get(), service_.releaseCounts, &why);
    if (!fresh) {
        if (requested || newState) {
            report_(false, "cannot read the staged releases: " + why + " (the staged releases loaded before stay)");
        } else if (quiet) {
            report_(false, "cannot read the staged releases: " + why + " (none are answered until it is fixed)");
        }
        return;
    }
    const size_t count = fresh->size();
    const size_t before = previous ? previous->size() : 0;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        std::swap(service_.staged, fresh);
    }
    // The replaced set (and any update file only it held) is freed here,
    // outside the lock.
    fresh.reset();
    previous.reset();
    if (!why.empty()) report_(false, why);
    if (!quiet && (count > 0 || before > 0)) {
        report_(true, "staged releases under way: " + std::to_string(count));
    }
}

}  // namespace velmora
