// Connection: what any thread may do with a connection (see connection.h).
#include "net/connection.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "net/engine_clock.h"
#include "net/io_threads.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Bytes the peer sent that the owner has not read yet (a request on its way
// in), or 0.
int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

}  // namespace

Connection::Connection(IoThreads& io, int slot, int receiveSize, int timeout)
    : io_(io),
      slot_(slot),
      timeout_(timeout),
      receiveBuffer_(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(receiveSize))),
      receiveSize_(receiveSize) {}

bool Connection::send(int handle, const char* data, size_t length, const SharedBytes* shared, size_t offset) {
    if (length == 0) return false;
    std::lock_guard<std::mutex> out(outputLock_);
    const int fd = liveDescriptor(handle);
    if (fd < 0) return false;
    size_t done = 0;
    if (output_.empty()) {
        const SocketResult r = sendSome(fd, data, length);
        done = static_cast<size_t>(r.bytes);
        if (done > 0) noteActivity();
        if (r.failure == 0) return true;
        if (r.failure != failure::kIoPending) return giveUpOutput(fd);
    }
    if (shared) {
        output_.appendShared(*shared, offset + done, length - done);
    } else if (!output_.appendCopy(data + done, length - done)) {
        // The peer does not read what it is sent: give up on it.
        return giveUpOutput(fd);
    }
    return awaitWritable(fd);
}

bool Connection::sendFromFile(int handle, const char* head, size_t headLength, const SharedFile& file, int64_t offset,
                              size_t length) {
    if ((headLength == 0 && length == 0) || (length > 0 && !file)) return false;
    std::lock_guard<std::mutex> out(outputLock_);
    const int fd = liveDescriptor(handle);
    if (fd < 0) return false;
    size_t headDone = 0;
    size_t fileDone = 0;
    if (output_.empty()) {
        bool shortFile = false;
        const OutputQueue::WriteResult r =
            OutputQueue::writeHeadAndFile(fd, head, headLength, file ? file->get() : -1, offset, length, shortFile);
        // Nothing was written: the caller may still answer otherwise.
        if (shortFile) return false;
        if (r.written > 0) noteActivity();
        if (r.failed) return giveUpOutput(fd);
        headDone = std::min(r.written, headLength);
        fileDone = r.written - headDone;
        if (headDone == headLength && fileDone == length) return true;
    }
    if (!output_.appendCopy(head + headDone, headLength - headDone)) return giveUpOutput(fd);
    output_.appendFile(file, offset + static_cast<int64_t>(fileDone), length - fileDone);
    return awaitWritable(fd);
}

int Connection::liveDescriptor(int handle) {
    std::lock_guard<LazyLock> hold(lock_);
    // Only the slot's live connection is written: a stale pair carries an
    // older serial in its handle.
    return socketOpen_ && handle_ == handle ? fd_ : -1;
}

bool Connection::giveUpOutput(int fd) {
    output_.clear();
    queued_.store(0, std::memory_order_release);
    drainDue_ = false;
    broken_.store(true, std::memory_order_release);
    shutdownSocket(fd);  // the peer is gone or does not read; its owner releases it
    return false;
}

bool Connection::awaitWritable(int fd) {
    queued_.store(output_.size(), std::memory_order_release);
    drainDue_ = true;
    if (!armWritable()) {
        broken_.store(true, std::memory_order_release);
        shutdownSocket(fd);
        return false;
    }
    return true;
}

void Connection::noteActivity() {
    // Whole seconds: most calls find the value already current and leave
    // its cache line alone.
    const int64_t now = engineNow();
    if (lastActivity_.load(std::memory_order_relaxed) != now) lastActivity_.store(now, std::memory_order_relaxed);
}

bool Connection::armWritable() {
    if (writeArmed_) return true;
    if (!registered_) {
        // The hand-over watches writability from the start when it arms.
        writeArmed_ = true;
        return true;
    }
    const uint32_t serial = serial_.load(std::memory_order_relaxed);
    if (!io_.rewatch(ioFd_.load(std::memory_order_relaxed), true, serial, slot_)) return false;
    writeArmed_ = true;
    return true;
}

bool Connection::close(int handle, const PostPermit* permit) {
    if (handle <= 0) return false;
    if (ownedByCaller()) return closeOnOwner(handle);
    if (!permit) return false;
    return post(static_cast<uint32_t>(handle), [this](int, int h) { closeOnOwner(h); }, *permit);
}

bool Connection::post(uint32_t serial, ConnectionTask task, const PostPermit&) {
    if (!task) return false;
    {
        std::lock_guard<std::mutex> hold(taskLock_);
        if (!takesTasks_ || serial_.load(std::memory_order_relaxed) != serial) return false;
        tasks_.emplace_back(serial, std::move(task));
        tasksDue_.store(true, std::memory_order_release);
    }
    // Nobody owns it now: an I/O thread takes it up.
    if (!ownership_.nudge()) io_.handOff(serial, slot_, 0);
    return true;
}

bool Connection::postTimeOut(uint32_t serial, const EngineEvents& events, const PostPermit& permit) {
    if (!events.onTimeout) return false;
    return post(serial, [this, events](int, int handle) { timeOut(events, handle); }, permit);
}

bool Connection::setPhase(int handle, ConnectionPhase phase) {
    {
        std::lock_guard<LazyLock> hold(lock_);
        if (!socketOpen_ || handle_ != handle || chosenForRoom_) return false;
        // The time counts from entering the phase, not from the last report;
        // but Waiting told again starts the idle time anew (a packet
        // connection's last frame ended). Only the phases that can time out
        // or be chosen to make room read the clocks: a responding connection
        // is neither, and every request enters that phase once.
        if (phase_ != phase || phase == ConnectionPhase::Waiting) {
            phase_ = phase;
            if (phase != ConnectionPhase::Responding) {
                phaseSince_ = engineNow();
                phaseStamp_ = steadyNanoseconds();
            }
        }
    }
    // A half-closed peer's answer is out: its owner releases it (on the
    // owner that happens once the running handler returns).
    if (phase != ConnectionPhase::Responding && peerEnded_.load(std::memory_order_acquire) && !ownedByCaller() &&
        !ownership_.nudge())
        io_.handOff(static_cast<uint32_t>(handle), slot_, 0);
    return true;
}

std::string_view Connection::received(int handle, int length) {
    if (length <= 0) return {};
    // The buffer lives until stop, which waits for the I/O threads first.
    std::lock_guard<LazyLock> hold(lock_);
    if (!receiveBuffer_ || length > receiveSize_ || handle_ != handle) return {};
    return std::string_view(receiveBuffer_.get(), static_cast<size_t>(length));
}

// The getters answer for the connection that held the slot last, also once
// released (until the slot is taken again); the setters only for the live one.
int64_t Connection::lastActivityTime(int handle) {
    std::lock_guard<LazyLock> hold(lock_);
    return handle > 0 && handle_ == handle ? lastActivity_.load(std::memory_order_relaxed) : 0;
}

bool Connection::touch(int handle) {
    std::lock_guard<LazyLock> hold(lock_);
    if (handle <= 0 || !socketOpen_ || handle_ != handle) return false;
    lastActivity_.store(engineNow(), std::memory_order_relaxed);
    return true;
}

bool Connection::setTimeout(int handle, int seconds) {
    std::lock_guard<LazyLock> hold(lock_);
    if (handle <= 0 || !socketOpen_ || handle_ != handle) return false;
    timeout_ = seconds < 2 ? 1 : seconds;
    return true;
}

int Connection::remainingTime(int handle) {
    std::lock_guard<LazyLock> hold(lock_);
    if (handle <= 0 || handle_ != handle) return 0;
    const int64_t left = int64_t{timeout_} - (engineNow() - lastActivity_.load(std::memory_order_relaxed));
    return left > 0 ? static_cast<int>(left) : 0;
}

void Connection::peer(Text& address, int& port, int& handle) {
    std::lock_guard<LazyLock> hold(lock_);
    address = peerAddress_;
    port = peerPort_;
    handle = handle_;
}

bool Connection::setUserValue(int handle, int value) {
    std::lock_guard<LazyLock> hold(lock_);
    if (handle <= 0 || !socketOpen_ || handle_ != handle) return false;
    userValue_ = value;
    return true;
}

int Connection::userValue(int handle) {
    std::lock_guard<LazyLock> hold(lock_);
    return handle > 0 && handle_ == handle ? userValue_ : 0;
}

uint32_t Connection::liveSerial() {
    std::lock_guard<LazyLock> hold(lock_);
    return socketOpen_ ? static_cast<uint32_t>(handle_) : 0;
}

bool Connection::lives(uint32_t serial) {
    std::lock_guard<LazyLock> hold(lock_);
    return socketOpen_ && serial_.load(std::memory_order_relaxed) == serial;
}

namespace {

// Idle for longer than its time-out, or a request that has been arriving
// for longer than that (a peer trickling bytes never looks idle).
bool overdue(int64_t now, int64_t lastActivity, int timeout, ConnectionPhase phase, int64_t phaseSince) {
    if (now - lastActivity > timeout) return true;
    return phase == ConnectionPhase::ReadingRequest && now - phaseSince > timeout;
}

}  // namespace

Connection::SweepVisit Connection::visitForSweep() {
    std::lock_guard<LazyLock> hold(lock_);
    SweepVisit visit;
    if (connected_ != 1) return visit;
    visit.connected = true;
    if (!socketOpen_) return visit;
    // Bytes the peer takes out of the socket's own buffer are activity too:
    // a slow download may live for many seconds on what the kernel holds
    // without the engine writing.
    const int unsent = unsentBytes(fd_);
    if (unsent >= 0 && unsent < lastUnsent_) noteActivity();
    if (unsent >= 0) lastUnsent_ = unsent;
    if (!timeoutPosted_ && overdue(engineNow(), lastActivity_.load(std::memory_order_relaxed), timeout_, phase_, phaseSince_)) {
        timeoutPosted_ = true;
        visit.overdue = static_cast<uint32_t>(handle_);
    }
    return visit;
}

bool Connection::idleFreeSlot() {
    std::lock_guard<LazyLock> hold(lock_);
    return engineNow() - lastActivity_.load(std::memory_order_relaxed) >= int64_t{timeout_} + 1;
}

namespace {

// Lower is a better choice; 0: not a candidate. A connection that responds,
// whose owner is serving it, or that has output queued is never chosen.
int rank(bool candidate, ConnectionPhase phase) {
    if (!candidate) return 0;
    switch (phase) {
        case ConnectionPhase::Waiting: return 1;
        case ConnectionPhase::ReadingRequest: return 2;
        case ConnectionPhase::Responding: return 0;
    }
    return 0;
}

}  // namespace

Connection::RoomCandidate Connection::roomCandidate() {
    std::lock_guard<LazyLock> hold(lock_);
    const bool candidate = connected_ == 1 && socketOpen_ && !chosenForRoom_ &&
                           queued_.load(std::memory_order_acquire) == 0 && !ownership_.owned();
    return {rank(candidate, phase_), phaseStamp_, serial_.load(std::memory_order_relaxed)};
}

bool Connection::chooseForRoom(const RoomCandidate& seen) {
    std::lock_guard<LazyLock> hold(lock_);
    const bool candidate = connected_ == 1 && socketOpen_ && !chosenForRoom_ &&
                           queued_.load(std::memory_order_acquire) == 0 && !ownership_.owned();
    // The connection may have moved on, the slot changed hands, or a
    // request may be waiting to be read (it is not idle).
    if (rank(candidate, phase_) != seen.rank || phaseStamp_ != seen.stamp ||
        serial_.load(std::memory_order_relaxed) != seen.serial || unreadBytes(fd_) > 0)
        return false;
    chosenForRoom_ = true;
    return true;
}

}  // namespace velmora
