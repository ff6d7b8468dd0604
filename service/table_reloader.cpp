#include "service/table_reloader.h"

#include <cerrno>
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
#include "service/update_service.h"

namespace velmora {
namespace {

// What tells one version of the file from the next: inode, size, change time.
std::string fileState(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing:" + std::to_string(errno);
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) +
           "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

TableReloader::TableReloader(UpdateService& service, std::string databasePath, Report report)
    : service_(service),
      databasePath_(std::move(databasePath)),
      fileName_(std::filesystem::path(databasePath_).filename().string()),
      report_(std::move(report)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    const std::string folder = std::filesystem::path(databasePath_).parent_path().string();
    if (!inotify_.valid() ||
        ::inotify_add_watch(inotify_.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
        report_(false, "cannot watch " + folder + " for a new project table (" + std::strerror(errno) +
                           "); reload with SIGHUP");
        inotify_.reset();
    }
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
        const bool changed = inotify_.valid() && (fds[1].revents & POLLIN) && tableChanged();
        const bool requested = requested_.exchange(false);
        if (changed || requested) reload(requested);
    }
}

bool TableReloader::tableChanged() {
    bool named = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            // IN_CREATE alone is a file still being written; its close or
            // rename follows. An overflow may have dropped the one we want.
            if ((ev->mask & IN_Q_OVERFLOW) ||
                (ev->len > 0 && !(ev->mask & IN_CREATE) && fileName_ == ev->name)) {
                named = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return named;
}

void TableReloader::reload(bool requested) {
    const std::string state = fileState(databasePath_);
    MemDatabase fresh;
    if (!openProjectTable(fresh, databasePath_)) {
        if (requested || state != lastFailure_) {
            report_(false, "cannot reload the project table " + databasePath_ + ": " +
                               gbkToUtf8(fresh.errorText()) + " (the projects loaded before stay in service)");
        }
        lastFailure_ = state;
        return;
    }
    lastFailure_.clear();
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

}  // namespace velmora
