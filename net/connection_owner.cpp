// Connection: what only its owner does — serve its events, run its tasks,
// write its queue, time it out, close and release it (see connection.h and
// ownership.h). Each operation checks that the calling thread is the owner.
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "net/connection.h"
#include "net/engine_clock.h"
#include "net/io_threads.h"
#include "net/slot_pool.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Full buffers read in a row from one connection before the rest of the
// batch goes to the other I/O threads: a peer that keeps the buffer full
// would otherwise hold up every event taken with its own.
constexpr int kReadsBeforeHandoff = 16;

}  // namespace

void Connection::checkOwner() const {
    // A thread that is not the owner acting on the connection would race
    // with the owner's reads and writes: a fault of the engine's code,
    // stopped where it happens. The check is one thread-local compare.
    if (!ownedByCaller()) {
        std::fprintf(stderr, "engine: slot %d touched by a thread that does not own it\n", slot_);
        std::abort();
    }
}

void Connection::begin(int fd, const Text& peerAddress, int peerPort, int timeout, uint32_t serial) {
    checkOwner();
    {
        std::lock_guard<LazyLock> hold(lock_);
        connected_ = 0;
        peerAddress_ = peerAddress;
        peerPort_ = peerPort;
        fd_ = fd;
        socketOpen_ = true;
        handle_ = static_cast<int>(serial);
        const int64_t now = engineNow();
        lastActivity_.store(now, std::memory_order_relaxed);
        timeout_ = timeout;
        userValue_ = 0;
        phase_ = ConnectionPhase::Waiting;
        phaseSince_ = now;
        phaseStamp_ = steadyNanoseconds();
        chosenForRoom_ = false;
        timeoutPosted_ = false;
        lastUnsent_ = 0;
        closeDue_ = false;
        peerEnded_.store(false, std::memory_order_relaxed);
        broken_.store(false, std::memory_order_relaxed);
        ioFd_.store(fd, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> hold(taskLock_);
    serial_.store(serial, std::memory_order_relaxed);
    takesTasks_ = true;
}

bool Connection::watch() {
    checkOwner();
    {
        std::lock_guard<LazyLock> hold(lock_);
        connected_ = 1;
    }
    if (closeDue_) return false;
    // A send from onAccept that had to queue is watched from the start.
    std::lock_guard<std::mutex> out(outputLock_);
    registered_ = io_.watch(ioFd_.load(std::memory_order_relaxed), writeArmed_,
                            serial_.load(std::memory_order_relaxed), slot_);
    return registered_;
}

void Connection::rewatch(uint32_t serial) {
    // Under both locks the descriptor cannot be closed (and its number
    // reused) meanwhile; a send that queued keeps writability watched.
    std::lock_guard<std::mutex> out(outputLock_);
    std::lock_guard<LazyLock> hold(lock_);
    if (socketOpen_ && serial_.load(std::memory_order_relaxed) == serial) io_.rewatch(fd_, writeArmed_, serial, slot_);
}

bool Connection::closeOnOwner(int handle) {
    checkOwner();
    std::lock_guard<LazyLock> hold(lock_);
    if (!socketOpen_ || handle_ != handle) return false;
    // Senders on other threads stop at once; the owner releases the
    // connection once the running handler or task returns.
    shutdownSocket(fd_);
    closeDue_ = true;
    return true;
}

void Connection::runTasks() {
    checkOwner();
    std::vector<std::pair<uint32_t, ConnectionTask>> tasks;
    {
        std::lock_guard<std::mutex> hold(taskLock_);
        tasks.swap(tasks_);
        tasksDue_.store(false, std::memory_order_relaxed);
    }
    const uint32_t serial = serial_.load(std::memory_order_relaxed);
    for (auto& [taskSerial, task] : tasks) {
        // A release drops the queue, so every task here is for this
        // connection; it stops at a close asked for by an earlier one.
        if (taskSerial != serial || closeDue_) continue;
        task(slot_, static_cast<int>(serial));
    }
}

void Connection::timeOut(const EngineEvents& events, int handle) {
    checkOwner();
    const auto isOverdue = [this] {
        const int64_t now = engineNow();
        return now - lastActivity_.load(std::memory_order_relaxed) > timeout_ ||
               (phase_ == ConnectionPhase::ReadingRequest && now - phaseSince_ > timeout_);
    };
    int userValue;
    {
        std::lock_guard<LazyLock> hold(lock_);
        timeoutPosted_ = false;
        if (!socketOpen_ || handle_ != handle || !isOverdue()) return;
        userValue = userValue_;
    }
    events.onTimeout(slot_, handle, userValue, events.eventTag);
    bool still;
    {
        std::lock_guard<LazyLock> hold(lock_);
        still = socketOpen_ && isOverdue();
    }
    if (still) closeOnOwner(handle);
}

bool Connection::writeQueued(bool& drained) {
    checkOwner();
    drained = false;
    std::lock_guard<std::mutex> out(outputLock_);
    if (output_.empty()) return true;
    const OutputQueue::WriteResult r = output_.writeTo(ioFd_.load(std::memory_order_relaxed));
    if (r.written > 0) noteActivity();
    if (r.failed) {
        output_.clear();
        drainDue_ = false;
    } else if (output_.empty() && drainDue_) {
        drainDue_ = false;
        drained = true;
    }
    queued_.store(output_.size(), std::memory_order_release);
    return !r.failed;
}

bool Connection::answerOwed() {
    checkOwner();
    if (closeDue_ || broken_.load(std::memory_order_acquire)) return false;
    if (queued_.load(std::memory_order_acquire) > 0) return true;
    std::lock_guard<LazyLock> hold(lock_);
    return phase_ == ConnectionPhase::Responding;
}

// Serves the connection for as long as it has work: runs its posted tasks,
// writes its queued output, raises onDrain, reads and raises onReceive, and
// releases it once it ended or a close was asked for.
//
// Readiness is edge-triggered: a short read means the socket is empty and
// any later arrival raises a new event. An end of stream that arrived
// before the event was taken raises none of its own, though: it shows in
// the event's flags, and then the owner reads on until the receive ends.
// An event with no flags only brings tasks.
//
// An end of stream while an answer is owed is a half-close: the peer still
// reads. Nothing more is read, and the connection is released once the
// answer is out (or the sweep finds it idle).
void Connection::serve(const EngineEvents& events, SlotPool& pool, uint32_t flags) {
    const bool hangUp = (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (!ownership_.claim(hangUp)) return;  // the owner sees it
    const OwnerScope owning(*this);

    bool drain = hangUp;
    // A writability event alone needs no read.
    bool read = hangUp || (flags & EPOLLIN) != 0;
    const int fd = ioFd_.load(std::memory_order_relaxed);
    char* buffer = receiveBuffer_.get();
    const int capacity = receiveSize_;
    int reads = 0;
    const auto current = [this](int& userValue) {
        std::lock_guard<LazyLock> hold(lock_);
        userValue = userValue_;
        return handle_;
    };
    // A released connection's slot stays owned until it is taken again.
    const auto end = [&] { release(events, pool); };
    for (;;) {
        if (tasksDue_.load(std::memory_order_acquire)) runTasks();
        if (closeDue_) return end();
        if (queued_.load(std::memory_order_acquire) > 0) {
            bool drained = false;
            if (!writeQueued(drained)) {
                // The peer is gone.
                shutdownSocket(fd);
                return end();
            } else if (drained && events.onDrain) {
                int userValue;
                const int handle = current(userValue);
                events.onDrain(slot_, handle, userValue, events.eventTag);
                continue;  // the handler may have queued more, or asked for a close
            }
        }
        const bool peerEnded = peerEnded_.load(std::memory_order_relaxed);
        if (read && !peerEnded) {
            if (++reads == kReadsBeforeHandoff) IoThreads::handOffPendingEvents();
            SocketResult r = receiveSome(fd, buffer, static_cast<size_t>(capacity));
            if (r.failure == 0 && r.bytes > 0) {
                int userValue, handle;
                {
                    std::lock_guard<LazyLock> hold(lock_);
                    userValue = userValue_;
                    handle = handle_;
                }
                noteActivity();
                events.onReceive(slot_, handle, static_cast<int>(r.bytes), userValue, events.eventTag);
                // A full buffer may leave bytes queued that no new event announces.
                if (r.bytes == capacity || drain || closeDue_) continue;
            } else if (r.failure == 0 && r.bytes == 0 && answerOwed()) {
                peerEnded_.store(true, std::memory_order_release);
                continue;
            } else if (r.failure != failure::kIoPending) {
                // The peer closed, the socket was shut down, or the receive
                // failed for any reason: every ended receive releases the
                // slot, so no slot stays connected with nothing pending.
                return end();
            }
            read = false;
        } else if (peerEnded && !answerOwed()) {
            return end();
        }
        bool hungUp = false;
        if (ownership_.letGo(hungUp)) return;
        // Another event or a task came meanwhile: look again.
        if (hungUp) drain = true;
        read = true;
    }
}

void Connection::release(const EngineEvents& events, SlotPool& pool) {
    checkOwner();
    int fd;
    int handle;
    int userValue;
    bool madeRoom;
    {
        std::lock_guard<LazyLock> hold(lock_);
        if (!socketOpen_) return;
        fd = fd_;
        handle = handle_;
        userValue = userValue_;
        madeRoom = chosenForRoom_;
        connected_ = 0;
        socketOpen_ = false;
    }
    pool.releaseBegins(madeRoom);
    // Tasks that did not run are dropped, and no new ones are taken.
    dropTasks();
    // Close the descriptor once no send can still be writing into it, and
    // give the queued output's memory back.
    shutdownSocket(fd);
    {
        std::lock_guard<std::mutex> out(outputLock_);
        output_.clear();
        queued_.store(0, std::memory_order_release);
        registered_ = false;
        writeArmed_ = false;
        drainDue_ = false;
        ::close(fd);
    }
    if (events.onClose) events.onClose(slot_, handle, userValue, events.eventTag);
    // Only now may the slot's next connection begin.
    pool.giveBack(slot_, madeRoom);
}

void Connection::dropTasks() {
    std::vector<std::pair<uint32_t, ConnectionTask>> dropped;
    {
        std::lock_guard<std::mutex> hold(taskLock_);
        takesTasks_ = false;
        dropped.swap(tasks_);
        tasksDue_.store(false, std::memory_order_relaxed);
    }
}

void Connection::freeReceiveBuffer() {
    checkOwner();
    dropTasks();
    std::lock_guard<LazyLock> hold(lock_);
    receiveBuffer_.reset();
    receiveSize_ = 0;
}

}  // namespace velmora
