#include "stats/access_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_beside.h"

namespace velmora {
namespace {

std::string octal(unsigned mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    return buf;
}

// A batch goes to the file in writes of about this size.
constexpr size_t kWriteChunk = 64 * 1024;
// A busy log wakes its writer once per this many records, or after the
// writer's linger below, rather than once per record: under load a wake-up
// per answer cost a fifth of the server's request rate.
constexpr size_t kWakeLines = 512;
constexpr int kLingerMs = 50;

}  // namespace

AccessLog::AccessLog(FsPath file, Report report, size_t queueLines, Opener opener)
    : file_(std::move(file)), report_(std::move(report)), queueLines_(queueLines), opener_(std::move(opener)) {}

AccessLog::~AccessLog() { stop(); }

UniqueFd AccessLog::openFile(std::string* why) const {
    if (opener_) return opener_(why);
    const std::string folder = folderOfPath(file_.str());
    UniqueFd dir = openFolderBeside(folder, why);
    if (!dir.valid()) return dir;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
        if (why) *why = "cannot read the folder " + folder + ": " + std::strerror(errno);
        return UniqueFd();
    }
    // Another user who may write the folder could put a link or a FIFO in
    // the file's place between two opens, or read what root writes there
    // later: root writes no log into such a folder (as logrotate refuses
    // "insecure permissions").
    if (::geteuid() == 0 && writableByOthers(st)) {
        if (why) {
            *why = "the folder " + folder + " may be written by a user other than root (owner uid " +
                   std::to_string(st.st_uid) + ", mode " + octal(st.st_mode & 07777) +
                   "), so root writes no log there: choose a folder only root can write";
        }
        return UniqueFd();
    }
    return openFileAt(dir.get(), nameInPath(file_.str()), O_WRONLY | O_APPEND | O_CREAT, 0640, file_.str(), why);
}

bool AccessLog::start(std::string* why) {
    if (thread_.joinable()) return false;  // started already
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::string cause;
    fd_ = openFile(&cause);
    if (!fd_.valid()) {
        failing_ = true;
        const std::string problem = "cannot open the access log " + file_.str() + ": " + cause;
        if (why) {
            *why = problem;
        } else if (report_) {
            report_(problem + "; its lines are lost until it can be");
        }
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = true;
    }
    thread_ = std::thread([this] { run(); });
    return fd_.valid();
}

void AccessLog::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;  // later records are dropped
    }
    stopAsked_.store(true);
    wakeWriter();
    thread_.join();
    fd_.reset();
}

void AccessLog::wakeWriter() {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the writer is woken already.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool AccessLog::submit(AccessRecord record) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!running_ || queue_.size() >= queueLines_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        queue_.push_back(std::move(record));
        // An idle writer is woken by the first record; a busy one comes back
        // by itself within its linger, or sooner once the queue has grown.
        if (writerIdle_) {
            writerIdle_ = false;
            wake = true;
        } else {
            wake = queue_.size() == kWakeLines;
        }
    }
    if (wake) wakeWriter();
    return true;
}

void AccessLog::requestReopen() {
    const int savedErrno = errno;
    reopenAsked_.store(true);
    wakeWriter();
    errno = savedErrno;
}

AccessLog::Counters AccessLog::counters() const {
    return Counters{written_.load(), dropped_.load(), lost_.load(), reopens_.load()};
}

void AccessLog::reopen() {
    std::string why;
    UniqueFd fresh = openFile(&why);
    reopens_.fetch_add(1);
    if (!fresh.valid()) {
        // The old file, if any, is better than none.
        if (report_) report_("cannot reopen the access log " + file_.str() + ": " + why);
        return;
    }
    fd_ = std::move(fresh);
}

void AccessLog::writeBatch(std::vector<AccessRecord>& batch) {
    if (!fd_.valid()) fd_ = openFile(nullptr);
    std::string chunk;
    size_t lines = 0;
    auto flush = [&] {
        if (lines == 0) return;
        bool ok = fd_.valid();
        std::string_view rest = chunk;
        int err = ok ? 0 : EBADF;
        while (ok && !rest.empty()) {
            const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                err = n < 0 ? errno : EIO;
                break;
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        if (ok) {
            written_.fetch_add(lines);
            if (failing_ && report_) report_("the access log " + file_.str() + " takes lines again");
            failing_ = false;
        } else {
            // A line cut by a failing write is counted lost with the rest.
            lost_.fetch_add(lines);
            if (!failing_ && report_) {
                report_("cannot write the access log " + file_.str() + ": " + std::strerror(err) +
                        "; its lines are lost until it can be");
            }
            failing_ = true;
        }
        chunk.clear();
        lines = 0;
    };
    for (const AccessRecord& r : batch) {
        chunk += formatAccessLine(r);
        ++lines;
        if (chunk.size() >= kWriteChunk) flush();
    }
    flush();
    batch.clear();
}

void AccessLog::run() {
    std::vector<AccessRecord> batch;
    bool lingering = false;  // the last look found records: look again soon
    while (true) {
        // Once stop is asked the writer only empties the queue.
        if (!stopAsked_.load()) {
            pollfd p{wake_.get(), POLLIN, 0};
            while (::poll(&p, 1, lingering ? kLingerMs : -1) < 0 && errno == EINTR) {
            }
        }
        uint64_t ignored = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &ignored, sizeof ignored);
        if (reopenAsked_.exchange(false)) reopen();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            batch.swap(queue_);
            lingering = !batch.empty();
            writerIdle_ = !lingering;
        }
        if (!batch.empty()) writeBatch(batch);
        if (stopAsked_.load()) {
            std::lock_guard<std::mutex> hold(mutex_);
            if (queue_.empty()) return;
        }
    }
}

}  // namespace velmora
