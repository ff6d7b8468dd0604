#pragma once
// TableLock: one writer of the project table at a time, across processes.
//
// Two lock files sit beside the database file: "<file>.lock", held
// (flock, exclusive) by whoever may write the table, and "<file>.lock.queue",
// which makes short writers wait their turn. A short change (a project
// command) takes the queue lock, waiting, then tries the table lock without
// waiting: since every other short writer queues first, a table lock held at
// that moment belongs to a long holder (the window, which keeps it while it
// has the table open), and the change gives up at once instead of waiting for
// a window that may never close. A session (the window) passes through the
// queue too, takes the table lock and then leaves the queue, so commands that
// arrive later find the table lock held and report it. A wait in the queue
// is announced once and given up after a time limit.
//
// Lock files are never opened through a symbolic link. They are made
// group-writable (mode 0660, whatever the umask), and when root makes one in
// a folder that belongs to someone else it is given to that folder's owner,
// so that the owner's own commands can take it afterwards.
//
// The kernel drops both locks when the process ends, however it ends.
// Owns its descriptors; not copyable. One thread uses an instance.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/unique_fd.h"

namespace velmora {

class TableLock {
public:
    enum class Hold {
        Change,   // the length of one change: keeps the queue until released
        Session,  // as long as the table is open: leaves the queue once held
    };
    enum class Status {
        Held,           // this instance holds the table lock
        HeldByAnother,  // another program has the table open; nothing taken
        TimedOut,       // the queue stayed held for the whole time limit; nothing taken
        Failed,         // a lock file cannot be opened or locked; see error()
    };

    static constexpr std::chrono::seconds kQueueTimeLimit{30};

    // `databasePath`: the database file's local (UTF-8) path.
    explicit TableLock(std::string databasePath);
    // The database file `fileName` inside the open folder `folderFd`
    // (borrowed; it must stay open while the lock is used). The lock files
    // are made there; when root makes them they go to `owner`/`group`.
    TableLock(int folderFd, std::string fileName, uid_t owner, gid_t group);
    ~TableLock();  // release()
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    // Creates the lock files when missing (the folder must exist). When
    // another writer holds the queue, `onWait` runs once before waiting;
    // the wait ends with TimedOut after `limit`.
    Status acquire(Hold how, const std::function<void()>& onWait = {},
                   std::chrono::milliseconds limit = kQueueTimeLimit);
    // Drops whatever this instance holds; nothing when it holds nothing.
    void release();
    bool held() const { return table_.valid(); }
    // Why the last acquire failed (UTF-8).
    const std::string& error() const { return error_; }

    static std::string lockFileFor(const std::string& databasePath);
    static std::string queueFileFor(const std::string& databasePath);

private:
    UniqueFd openLockFile(const std::string& name);

    int folderFd_;             // AT_FDCWD when the lock files are named by path
    std::string databasePath_;  // a path, or the file's name inside folderFd_
    uid_t owner_;
    gid_t group_;
    UniqueFd queue_;  // open and locked while a Change holds the table
    UniqueFd table_;  // open and locked while held
    std::string error_;
};

}  // namespace velmora
