// The I/O threads: they wait on the server's epoll set themselves, read
// straight into the slot's own receive buffer, raise onReceive inline,
// write queued output on writability, raise onDrain, run the tasks posted
// to a connection, and release every connection whose receive ended or
// whose close was asked for. Whichever thread serves a slot owns it.
#include <sys/epoll.h>
#include <unistd.h>

#include <vector>

#include "net/engine_clock.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Full buffers read in a row from one connection before the rest of the
// batch goes to the other I/O threads: a peer that keeps the buffer full
// would otherwise hold up every event taken with its own.
constexpr int kReadsBeforeHandoff = 16;

// The batch of the calling I/O thread (null elsewhere).
struct CurrentBatch {
    ServerRecord* server = nullptr;
    IoThreadState* state = nullptr;
};
thread_local CurrentBatch currentBatch;

struct IoContext {
    ServerRecord* server;
    int serverNumber;
    ReceiveHandler onReceive;
    CloseHandler onClose;
    DrainHandler onDrain;
    int eventTag;
};

// Writes what the connection has queued. false when the connection failed
// (the queue is then dropped); `drained` tells that the queue became
// empty after a send had to queue, so onDrain is due.
bool writeQueued(ConnectionRecord& conn, int fd, bool& drained) {
    drained = false;
    std::lock_guard<std::mutex> out(conn.outputLock);
    if (conn.output.empty()) return true;
    const OutputQueue::WriteResult r = conn.output.writeTo(fd);
    if (r.written > 0) {
        std::lock_guard<LazyLock> hold(conn.lock);
        conn.lastActivity = engineNow();
    }
    if (r.failed) {
        conn.output.clear();
        conn.drainDue = false;
    } else if (conn.output.empty() && conn.drainDue) {
        conn.drainDue = false;
        drained = true;
    }
    conn.queued.store(conn.output.size(), std::memory_order_release);
    return !r.failed;
}

// Whether the connection still owes its peer an answer: output queued, or
// the layer above is responding (a file or stream that continues from
// onDrain, requests held behind it). A peer that half-closed after its
// request still reads, so its connection lives until the answer is out.
bool answerOwed(ConnectionRecord& conn) {
    if (conn.closeDue || conn.broken.load(std::memory_order_acquire)) return false;
    if (conn.queued.load(std::memory_order_acquire) > 0) return true;
    std::lock_guard<LazyLock> hold(conn.lock);
    return conn.phase == ConnectionPhase::Responding;
}

// Serves one slot for as long as it has work: runs its posted tasks,
// writes its queued output, raises onDrain, reads and dispatches its
// bytes, and releases it once it ended or a close was asked for. Only one
// thread at a time does this for a slot (ioState), so the connection's
// events and tasks never overlap and keep their order.
//
// Readiness is edge-triggered: a short read means the queue is empty and
// any later arrival raises a new event. An end of stream that arrived
// before the event was taken raises none of its own, though: it shows in
// the event's flags, and then the owner reads on until the receive ends.
// An event with no flags only brings tasks.
//
// An end of stream while an answer is owed is a half-close: the peer
// still reads. Nothing more is read, and the connection is released once
// the answer is out (or the sweep finds it idle).
void serveSlot(IoContext& io, int slot, ConnectionRecord& conn, uint32_t flags) {
    const bool hangUp = (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    const uint32_t mark = kIoAgain | (hangUp ? kIoHangUp : 0);
    uint32_t state = conn.ioState.load(std::memory_order_acquire);
    for (;;) {
        if (state & kIoBusy) {
            // Another thread owns the slot; tell it to look once more.
            if (conn.ioState.compare_exchange_weak(state, state | mark, std::memory_order_acq_rel)) return;
        } else if (conn.ioState.compare_exchange_weak(state, kIoBusy, std::memory_order_acq_rel)) {
            break;
        }
    }
    const OwnerScope owning(io.server, slot);

    bool drain = hangUp;
    // A writability event alone needs no read.
    bool read = hangUp || (flags & EPOLLIN) != 0;
    const int fd = conn.ioSocket.load(std::memory_order_relaxed);
    char* buffer = conn.receiveBuffer.get();
    const int capacity = conn.receiveSize;
    int reads = 0;
    const auto release = [&] {
        releaseConnection(*io.server, io.serverNumber, slot, io.onClose, io.eventTag);
        // ioState stays BUSY until the slot is taken again
    };
    for (;;) {
        if (conn.tasksDue.load(std::memory_order_acquire)) runPostedTasks(conn, slot);
        if (conn.closeDue) return release();
        if (conn.queued.load(std::memory_order_acquire) > 0) {
            bool drained = false;
            if (!writeQueued(conn, fd, drained)) {
                // The peer is gone.
                shutdownSocket(fd);
                return release();
            } else if (drained && io.onDrain) {
                int userValue, handle;
                {
                    std::lock_guard<LazyLock> hold(conn.lock);
                    userValue = conn.userValue;
                    handle = conn.handle;
                }
                io.onDrain(slot, handle, userValue, io.eventTag);
                continue;  // the handler may have queued more, or asked for a close
            }
        }
        const bool peerEnded = conn.peerEnded.load(std::memory_order_relaxed);
        if (read && !peerEnded) {
            if (++reads == kReadsBeforeHandoff) handOffPendingEvents();
            SocketResult r = receiveSome(fd, buffer, static_cast<size_t>(capacity));
            if (r.failure == 0 && r.bytes > 0) {
                int userValue, handle;
                {
                    std::lock_guard<LazyLock> hold(conn.lock);
                    userValue = conn.userValue;
                    handle = conn.handle;
                    conn.lastActivity = engineNow();
                }
                io.onReceive(slot, handle, static_cast<int>(r.bytes), userValue, io.eventTag);
                // A full buffer may leave bytes queued that no new event announces.
                if (r.bytes == capacity || drain || conn.closeDue) continue;
            } else if (r.failure == 0 && r.bytes == 0 && answerOwed(conn)) {
                conn.peerEnded.store(true, std::memory_order_release);
                continue;
            } else if (r.failure != failure::kIoPending) {
                // The peer closed, the socket was shut down, or the receive
                // failed for any reason: every ended receive releases the slot,
                // so no slot stays connected with nothing pending.
                return release();
            }
            read = false;
        } else if (peerEnded && !answerOwed(conn)) {
            return release();
        }
        uint32_t expected = kIoBusy;
        if (conn.ioState.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
        // Another event or a task came meanwhile: look again.
        if (conn.ioState.exchange(kIoBusy, std::memory_order_acq_rel) & kIoHangUp) drain = true;
        read = true;
    }
}

void dispatch(IoContext& io, uint64_t data, uint32_t flags) {
    const int slot = static_cast<int>(data & 0xffffffffu);
    const uint32_t serial = static_cast<uint32_t>(data >> 32);
    ConnectionRecord* conn = connectionRecord(io.server, slot);
    // An event of an earlier connection in this slot is stale.
    if (!conn || conn->serial.load(std::memory_order_relaxed) != serial) return;
    serveSlot(io, slot, *conn, flags);
}

// Serves one handed-off event, leaving the signal raised while more wait.
void serveHandedOff(IoContext& io) {
    ServerRecord& server = *io.server;
    uint64_t ignored;
    [[maybe_unused]] auto r = ::read(server.handoffSignal.get(), &ignored, sizeof ignored);
    CompletionPacket packet;
    if (!server.handoff->tryDequeue(packet)) return;
    if (server.handoff->size() > 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(server.handoffSignal.get(), &one, sizeof one);
    }
    dispatch(io, static_cast<uint64_t>(packet.key), packet.byteCount);
}

}  // namespace

bool handOffBatch(ServerRecord& server, IoThreadState& state) {
    std::lock_guard<std::mutex> hold(state.batchLock);
    const int count = state.count.load(std::memory_order_acquire);
    const int first = state.next.exchange(count, std::memory_order_acq_rel);
    bool any = false;
    for (int i = first; i < count; ++i) {
        const epoll_event& e = state.events[i];
        // The two level-triggered descriptors stay readable for everyone.
        if (e.data.u64 == EpollSet::kWakeData || e.data.u64 == kHandoffData) continue;
        server.handoff->post({e.events, static_cast<uintptr_t>(e.data.u64), nullptr});
        any = true;
    }
    if (any) {
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(server.handoffSignal.get(), &one, sizeof one);
    }
    return any;
}

void handOffEvent(ServerRecord& server, uint64_t data, uint32_t flags) {
    server.handoff->post({flags, static_cast<uintptr_t>(data), nullptr});
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(server.handoffSignal.get(), &one, sizeof one);
}

void handOffPendingEvents() {
    const CurrentBatch& batch = currentBatch;
    if (batch.server) handOffBatch(*batch.server, *batch.state);
}

bool armWritable(ServerRecord& server, ConnectionRecord& conn, int slot) {
    if (conn.writeArmed) return true;
    if (!conn.registered) {
        conn.writeArmed = true;
        return true;
    }
    const uint32_t serial = conn.serial.load(std::memory_order_relaxed);
    if (!server.io.modify(conn.ioSocket.load(std::memory_order_relaxed), kReadWriteEvents,
                          connectionEventData(serial, slot)))
        return false;
    conn.writeArmed = true;
    return true;
}

void ioRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    IoContext io{server, serverNumber, {}, {}, {}, 0};
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        io.onReceive = server->onReceive;
        io.onClose = server->onClose;
        io.onDrain = server->onDrain;
        io.eventTag = server->settings.eventTag;
    }
    const int index = server->ioStatesTaken.fetch_add(1, std::memory_order_relaxed);
    if (index >= static_cast<int>(server->ioStates.size())) return;
    IoThreadState& state = *server->ioStates[static_cast<size_t>(index)];
    ConcurrencyGate& gate = server->gate;
    if (!gate.enter()) return;  // the server stops
    currentBatch = {server, &state};
    // Gives the token back whichever way the loop ends.
    struct Exit {
        ConcurrencyGate& gate;
        bool holding = true;
        ~Exit() {
            if (holding) gate.leave();
            currentBatch = {};
        }
    } exit{gate};
    for (;;) {
        if (!gate.yield()) {  // stopped; the token went back
            exit.holding = false;
            return;
        }
        {
            // A monitor copying the last batch out finishes first.
            std::lock_guard<std::mutex> hold(state.batchLock);
            state.next.store(0, std::memory_order_relaxed);
            state.count.store(0, std::memory_order_relaxed);
        }
        const int n = server->io.wait(state.events, kEventsPerWait);
        if (n < 0) return;
        state.count.store(n, std::memory_order_release);
        gate.beginServing();
        // A parked stall monitor wakes up when a thread starts serving.
        if (server->busyThreads.fetch_add(1, std::memory_order_acq_rel) & kMonitorParked) {
            server->busyThreads.fetch_and(~kMonitorParked, std::memory_order_acq_rel);
            server->busyThreads.notify_one();
        }
        struct Served {
            ConcurrencyGate& gate;
            std::atomic<uint32_t>& busy;
            ~Served() {
                busy.fetch_sub(1, std::memory_order_acq_rel);
                gate.endServing();
            }
        } served{gate, server->busyThreads};
        for (;;) {
            const int i = state.next.fetch_add(1, std::memory_order_acq_rel);
            if (i >= n) break;
            const epoll_event event = state.events[i];
            if (event.data.u64 == EpollSet::kWakeData) return;  // the server stops
            state.eventNumber.store(state.eventNumber.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
            state.serving.store(kServing, std::memory_order_release);
            if (event.data.u64 == kHandoffData)
                serveHandedOff(io);
            else
                dispatch(io, event.data.u64, event.events);
            // The monitor lent the token out while this event was stuck.
            if (state.serving.exchange(0, std::memory_order_acq_rel) & kLent) gate.takeBack();
            gate.served();
        }
    }
}

void releaseConnection(ServerRecord& server, int serverNumber, int slot, const CloseHandler& onClose,
                       int eventTag) {
    ConnectionRecord* conn = connectionRecord(&server, slot);
    if (!conn) return;
    int fd;
    int handle;
    int userValue;
    bool claimed;
    {
        std::lock_guard<LazyLock> hold(conn->lock);
        if (!conn->socketOpen) return;
        fd = conn->socket;
        handle = conn->handle;
        userValue = conn->userValue;
        claimed = conn->evicted;
        conn->connected = 0;
        conn->socketOpen = false;
    }
    if (!claimed) server.unclaimedReleases.fetch_add(1, std::memory_order_acq_rel);
    // Tasks that did not run are dropped, and no new ones are taken.
    std::vector<PostedTask> dropped;
    {
        std::lock_guard<std::mutex> hold(conn->taskLock);
        conn->takesTasks = false;
        dropped.swap(conn->tasks);
        conn->tasksDue.store(false, std::memory_order_relaxed);
    }
    dropped.clear();
    // Close the descriptor once no send can still be writing into it, and
    // give the queued output's memory back.
    shutdownSocket(fd);
    {
        std::lock_guard<std::mutex> out(conn->outputLock);
        conn->output.clear();
        conn->queued.store(0, std::memory_order_release);
        conn->registered = false;
        conn->writeArmed = false;
        conn->drainDue = false;
        ::close(fd);
    }
    if (onClose) onClose(slot, handle, userValue, eventTag);
    // Only now may the slot's next connection begin.
    if (server.freeSlots) server.freeSlots->post({static_cast<uint32_t>(serverNumber), static_cast<uintptr_t>(slot), nullptr});
    if (claimed)
        server.roomUnderWay.fetch_sub(1, std::memory_order_acq_rel);
    else
        server.unclaimedReleases.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace velmora
