#pragma once
// AccessLog: the opt-in access log, one line per answered request (see
// access_log_line.h), appended to a file by a thread of its own.
//
// The request path only hands a record to a bounded queue: a short lock
// around a push, and a wake-up of the writer only when it sleeps idle or the
// queue has grown to a batch; a busy writer looks again every 50 ms by
// itself, so a line reaches the file within about that. It never waits for
// the disk: when the queue is full the record is dropped and
// counted. The writer formats and writes whole batches.
//
// A file that cannot be opened or written (full disk, read-only file
// system, a folder that went away) costs log lines, which are counted, and
// never answers; the writer keeps trying at each batch and says so once per
// spell of failures through `report` (on its own thread).
//
// requestReopen() is safe in a signal handler (an atomic flag and a write to
// an eventfd); the writer then opens the file by its name again, as
// logrotate expects after renaming it, and keeps the old one should the new
// open fail. New files are created with mode 0640.
//
// Every open goes through the folder's descriptor (platform/file_beside.h):
// a link in the file's place is refused, and so is a FIFO or anything else
// that is not a regular file, without waiting. Run as root, the log refuses
// a folder that a user other than root may write (said through `report`).
//
// Owns its thread, the open file and the queued records.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_path.h"
#include "platform/unique_fd.h"
#include "stats/access_log_line.h"

namespace velmora {

class AccessLog {
public:
    using Report = std::function<void(const std::string&)>;
    static constexpr size_t kDefaultQueueLines = 8192;

    // Opens the log's file (at start and at each reopen); invalid with
    // `*why` when it cannot. Tests stand a device or a FIFO in for a disk
    // that is full or slow; the program leaves it empty, for the opening
    // described above.
    using Opener = std::function<UniqueFd(std::string* why)>;

    AccessLog(FsPath file, Report report, size_t queueLines = kDefaultQueueLines, Opener opener = {});
    ~AccessLog();  // stop()
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens the file and starts the writer. False when the file cannot be
    // opened now: why goes to `why` when given (a caller that gives up on a
    // log it cannot open says so itself), otherwise through `report`; the
    // writer runs all the same and tries again with each batch. Owner's
    // thread; once.
    bool start(std::string* why = nullptr);
    // Writes what is queued, closes the file and ends the writer. Owner's
    // thread; a second call does nothing.
    void stop();

    // Any thread, never waits for the disk. False when the queue is full
    // (or the log is not running) and the record was dropped.
    bool submit(AccessRecord record);
    // Async-signal-safe: open the file by its name again.
    void requestReopen();

    struct Counters {
        uint64_t written = 0;  // lines in the file
        uint64_t dropped = 0;  // records turned away by a full queue
        uint64_t lost = 0;     // lines the file did not take
        uint64_t reopens = 0;  // reopen requests carried out
    };
    Counters counters() const;

private:
    void run();
    // Opens the file by its name; the descriptor or an invalid one.
    UniqueFd openFile(std::string* why) const;
    void reopen();
    void writeBatch(std::vector<AccessRecord>& batch);
    void wakeWriter();

    const FsPath file_;
    const Report report_;
    const size_t queueLines_;
    const Opener opener_;

    UniqueFd wake_;  // eventfd: records queued, reopen or stop asked

    std::mutex mutex_;
    std::vector<AccessRecord> queue_;  // guarded by mutex_
    bool running_ = false;             // guarded by mutex_
    // The writer found the queue empty and sleeps until woken; guarded by mutex_.
    bool writerIdle_ = true;

    std::atomic<bool> reopenAsked_{false};
    std::atomic<bool> stopAsked_{false};
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> reopens_{0};

    // The writer's own; before start and after stop the owner's.
    UniqueFd fd_;
    bool failing_ = false;
    std::thread thread_;
};

}  // namespace velmora
