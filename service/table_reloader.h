#pragma once
// TableReloader: keeps a running server's project table in step with its
// file. It watches, by path, the table's folder, that folder's parent, and,
// when the table file is a symbolic link, the folder of the link's target,
// with inotify: the store replaces the file by renaming a finished temporary
// file over it, an editor that writes in place ends with a close, a deploy
// may replace the whole folder or the link. After every batch of events the
// watches are armed again by path (a replaced folder is watched anew) and the
// file is looked at: a file whose identity (through the link: inode, size,
// change time) differs from the one last read is reloaded. SIGHUP reloads on
// request. A reload opens the file into a fresh table without holding
// storeLock, then swaps it in under the lock, so a query sees the old table
// or the new one, never a half loaded one, and queries keep being answered
// meanwhile. A file that cannot be read keeps the old table in service; the
// failure is reported once per change of the file.
//
// The staged releases beside the table (the release history file) are
// followed the same way: a changed history file is read into a fresh set of
// staged releases, swapped in under storeLock.
//
// Owns one thread, an inotify descriptor and an eventfd; not copyable.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace velmora {

class UpdateService;

class TableReloader {
public:
    // ok: a reload that took effect; !ok: a failure. `message` is UTF-8.
    using Report = std::function<void(bool ok, const std::string& message)>;

    // `databasePath`: the table's local (UTF-8) path. Starts watching at
    // once; a folder that cannot be watched is reported, and then only
    // requestReload() reloads.
    TableReloader(UpdateService& service, std::string databasePath, Report report);
    // Stops and joins the thread.
    ~TableReloader();
    TableReloader(const TableReloader&) = delete;
    TableReloader& operator=(const TableReloader&) = delete;

    // Asks for a reload now (any thread); a failure is reported even when
    // the file did not change.
    void requestReload();

private:
    void run();
    // Drops the pending inotify events.
    void drainEvents();
    // (Re)adds the watches by path; drops those that no longer name a
    // watched folder. A folder that cannot be watched is reported once.
    void arm();
    void reload(bool requested);
    // `quiet`: a success is not reported (the first load, at start).
    void reloadStaged(bool requested, bool quiet);

    UpdateService& service_;
    const std::string databasePath_;
    const Report report_;
    UniqueFd inotify_;
    UniqueFd wake_;                       // eventfd: a request or the stop
    std::atomic<bool> stop_{false};
    std::atomic<bool> requested_{false};
    // The state of the file when it was last read (or found unreadable), so
    // that one version is loaded, or reported, once. Reload thread only
    // (set by the constructor before the thread starts).
    std::string lastState_;
    const std::string stagedPath_;   // the release history beside the table
    std::string lastStagedState_;    // as lastState_, for stagedPath_
    std::vector<int> watches_;      // watch descriptors armed last; reload thread only
    bool unwatchableReported_ = false;
    std::thread thread_;                  // last: starts after everything above exists
};

}  // namespace velmora
