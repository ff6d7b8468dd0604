#include "projects/table_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace velmora {
namespace {

constexpr mode_t kLockFileMode = 0660;
// flock has no timed wait; a command that waits for another one waits at
// the pace of people, so trying again this often costs nothing.
constexpr auto kQueueRetry = std::chrono::milliseconds(50);

// flock, restarted when a signal interrupts the wait.
int flockRetry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

TableLock::TableLock(std::string databasePath)
    : folderFd_(AT_FDCWD),
      databasePath_(std::move(databasePath)),
      owner_(static_cast<uid_t>(-1)),
      group_(static_cast<gid_t>(-1)) {}

TableLock::TableLock(int folderFd, std::string fileName, uid_t owner, gid_t group)
    : folderFd_(folderFd), databasePath_(std::move(fileName)), owner_(owner), group_(group) {}

TableLock::~TableLock() { release(); }

std::string TableLock::lockFileFor(const std::string& databasePath) { return databasePath + ".lock"; }

std::string TableLock::queueFileFor(const std::string& databasePath) { return databasePath + ".lock.queue"; }

UniqueFd TableLock::openLockFile(const std::string& name) {
    // Never through a link, and never waiting on a FIFO planted in its place.
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::openat(folderFd_, name.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode));
    const bool created = fd.valid();
    if (!created && errno == EEXIST) fd = UniqueFd(::openat(folderFd_, name.c_str(), kFlags));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        error_ = "cannot open the lock file " + name + ": " +
                 (errno == ELOOP ? std::string("it is a symbolic link, which is not followed") : std::strerror(errno));
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        error_ = "cannot use the lock file " + name + ": it is not a regular file";
        return UniqueFd();
    }
    // Root hands a lock file it made (or one that root made before lock
    // files were handed on) to the folder's owner; a file with other names
    // (hard links) is left alone, as its owner could be anyone's.
    const bool hand = ::geteuid() == 0 && owner_ != static_cast<uid_t>(-1) && st.st_uid != owner_ &&
                      (created || (st.st_uid == 0 && st.st_nlink == 1));
    if (hand && ::fchown(fd.get(), owner_, group_) != 0) {
        error_ = "cannot give the lock file " + name + " to the folder's owner: " + std::strerror(errno);
        return UniqueFd();
    }
    if ((created || hand) && ::fchmod(fd.get(), kLockFileMode) != 0) {
        error_ = "cannot make the lock file " + name + " group-writable: " + std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

TableLock::Status TableLock::acquire(Hold how, const std::function<void()>& onWait, std::chrono::milliseconds limit) {
    release();
    error_.clear();
    UniqueFd queue = openLockFile(queueFileFor(databasePath_));
    if (!queue.valid()) return Status::Failed;
    UniqueFd table = openLockFile(lockFileFor(databasePath_));
    if (!table.valid()) return Status::Failed;
    // Short writers hold the queue only for the length of a change.
    if (flockRetry(queue.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            error_ = std::string("cannot lock the table: ") + std::strerror(errno);
            return Status::Failed;
        }
        if (onWait) onWait();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (flockRetry(queue.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                error_ = std::string("cannot lock the table: ") + std::strerror(errno);
                return Status::Failed;
            }
            if (std::chrono::steady_clock::now() >= deadline) return Status::TimedOut;
            std::this_thread::sleep_for(kQueueRetry);
        }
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
