#pragma once
// TableReloader: keeps a running server's project table in step with its
// file. It watches the file's folder with inotify (the store replaces the
// file by renaming a finished temporary file over it; an editor that writes
// in place ends with a close) and reloads on request (SIGHUP). A reload opens
// the file into a fresh table without holding storeLock, then swaps it in
// under the lock, so a query sees the old table or the new one, never a half
// loaded one, and queries keep being answered meanwhile. A file that cannot
// be read keeps the old table in service; the failure is reported once per
// change of the file.
//
// Owns one thread, an inotify descriptor and an eventfd; not copyable.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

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
    // Reads the pending inotify events; true when one names the table.
    bool tableChanged();
    void reload(bool requested);

    UpdateService& service_;
    const std::string databasePath_;
    const std::string fileName_;
    const Report report_;
    UniqueFd inotify_;
    UniqueFd wake_;                       // eventfd: a request or the stop
    std::atomic<bool> stop_{false};
    std::atomic<bool> requested_{false};
    // The file state of the last failed reload, so that one damaged file is
    // reported once. Reload thread only.
    std::string lastFailure_;
    std::thread thread_;                  // last: starts after everything above exists
};

}  // namespace velmora
