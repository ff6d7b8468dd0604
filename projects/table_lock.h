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
// arrive later find the table lock held and report it.
//
// The kernel drops both locks when the process ends, however it ends.
// Owns its descriptors; not copyable. One thread uses an instance.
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
        Failed,         // a lock file cannot be opened or locked; see error()
    };

    // `databasePath`: the database file's local (UTF-8) path.
    explicit TableLock(std::string databasePath);
    ~TableLock();  // release()
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    // Creates the lock files when missing (the folder must exist).
    Status acquire(Hold how);
    // Drops whatever this instance holds; nothing when it holds nothing.
    void release();
    bool held() const { return table_.valid(); }
    // Why the last acquire failed (UTF-8).
    const std::string& error() const { return error_; }

    static std::string lockFileFor(const std::string& databasePath);
    static std::string queueFileFor(const std::string& databasePath);

private:
    std::string databasePath_;
    UniqueFd queue_;  // open and locked while a Change holds the table
    UniqueFd table_;  // open and locked while held
    std::string error_;
};

}  // namespace velmora
