#include "projects/table_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace velmora {
namespace {

UniqueFd openLockFile(const std::string& path, std::string* error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return fd;
}

// flock, restarted when a signal interrupts the wait.
int flockRetry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

TableLock::TableLock(std::string databasePath) : databasePath_(std::move(databasePath)) {}

TableLock::~TableLock() { release(); }

std::string TableLock::lockFileFor(const std::string& databasePath) { return databasePath + ".lock"; }

std::string TableLock::queueFileFor(const std::string& databasePath) { return databasePath + ".lock.queue"; }

TableLock::Status TableLock::acquire(Hold how) {
    release();
    error_.clear();
    UniqueFd queue = openLockFile(queueFileFor(databasePath_), &error_);
    if (!queue.valid()) return Status::Failed;
    UniqueFd table = openLockFile(lockFileFor(databasePath_), &error_);
    if (!table.valid()) return Status::Failed;
    // Short writers hold the queue only for the length of a change.
    if (flockRetry(queue.get(), LOCK_EX) != 0) {
        error_ = std::string("cannot lock the table: ") + std::strerror(errno);
        return Status::Failed;
    }
    if (flockRetry(table.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Status::HeldByAnother;
        error_ = std::string("cannot lock the table: ") + std::strerror(errno);
        return Status::Failed;
    }
    table_ = std::move(table);
    if (how == Hold::Change) queue_ = std::move(queue);
    // A Session's queue descriptor closes here, which unlocks the queue.
    return Status::Held;
}

void TableLock::release() {
    // Table first: a writer waiting in the queue must find it free.
    table_.reset();
    queue_.reset();
}

}  // namespace velmora
