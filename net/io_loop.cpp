// The I/O threads: they wait on the server's epoll set themselves, read
// straight into the slot's own receive buffer, raise onReceive inline and
// release every connection whose receive ended.
#include <sys/epoll.h>
#include <unistd.h>

#include "net/engine_clock.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Events taken per wait. Serving several per wake-up saves thread
// switches under load; a handler that has to wait in a send hands the rest
// to the other I/O threads (handOffPendingEvents).
constexpr int kEventsPerWait = 64;
// Full buffers read in a row from one connection before the rest of the
// batch goes to the other I/O threads: a peer that keeps the buffer full
// would otherwise hold up every event taken with its own.
constexpr int kReadsBeforeHandoff = 16;

// The batch this thread is serving; empty outside the I/O threads.
struct Batch {
    ServerRecord* server = nullptr;
    const epoll_event* events = nullptr;
    int next = 0;  // the first event not yet served
    int count = 0;
};
thread_local Batch currentBatch;

// The gate whose token this thread holds (null outside the I/O threads),
// and whether the token is lent out while the thread blocks.
struct GateHold {
    ConcurrencyGate* gate = nullptr;
    bool lent = false;
};
thread_local GateHold gateHold;

struct IoContext {
    ServerRecord* server;
    int serverNumber;
    ReceiveHandler onReceive;
    CloseHandler onClose;
    int owner;
};

// Reads and dispatches one slot's bytes for as long as it has any. Only one
// thread at a time does this for a slot (ioState), so the connection's
// onReceive events never overlap and keep their order.
//
// Readiness is edge-triggered: a short read means the queue is empty and
// any later arrival raises a new event. An end of stream that arrived
// before the event was taken raises none of its own, though: it shows in
// the event's flags, and then the owner reads on until the receive ends.
void serveSlot(IoContext& io, int slot, ConnectionRecord& conn, bool hangUp) {
    const uint32_t mark = kIoAgain | (hangUp ? kIoHangUp : 0);
    uint32_t state = conn.ioState.load(std::memory_order_acquire);
    for (;;) {
        if (state & kIoBusy) {
            // Another thread owns the slot; tell it to read once more.
            if (conn.ioState.compare_exchange_weak(state, state | mark, std::memory_order_acq_rel)) return;
        } else if (conn.ioState.compare_exchange_weak(state, kIoBusy, std::memory_order_acq_rel)) {
            break;
        }
    }

    bool drain = hangUp;
    const int fd = conn.ioSocket.load(std::memory_order_relaxed);
    char* buffer = conn.receiveBuffer.get();
    const int capacity = conn.receiveSize;
    int reads = 0;
    for (;;) {
        if (++reads == kReadsBeforeHandoff) handOffPendingEvents();
        SocketResult r = receiveSome(fd, buffer, static_cast<size_t>(capacity));
        if (r.failure == 0 && r.bytes > 0) {
            int userValue;
            {
                std::lock_guard<LazyLock> hold(conn.lock);
                userValue = conn.userValue;
                conn.lastActivity = engineNow();
            }
            io.onReceive(slot, fd, static_cast<int>(r.bytes), userValue, io.owner);
            // A full buffer may leave bytes queued that no new event announces.
            if (r.bytes == capacity || drain) continue;
        } else if (r.failure != failure::kIoPending) {
            // The peer closed, the socket was shut down, or the receive
            // failed for any reason: every ended receive releases the slot,
            // so no slot stays connected with nothing pending.
            releaseConnection(*io.server, io.serverNumber, slot, io.onClose, io.owner);
            return;  // ioState stays BUSY until the slot is taken again
        }
        uint32_t expected = kIoBusy;
        if (conn.ioState.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
        // Another event came meanwhile: read again.
        if (conn.ioState.exchange(kIoBusy, std::memory_order_acq_rel) & kIoHangUp) drain = true;
    }
}

void dispatch(IoContext& io, uint64_t data, uint32_t flags) {
    const int slot = static_cast<int>(data & 0xffffffffu);
    const uint32_t generation = static_cast<uint32_t>(data >> 32);
    ConnectionRecord* conn = connectionRecord(io.server, slot);
    // An event of an earlier connection in this slot is stale.
    if (!conn || conn->generation.load(std::memory_order_relaxed) != generation) return;
    serveSlot(io, slot, *conn, (flags & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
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

void handOffPendingEvents() {
    Batch& batch = currentBatch;
    if (!batch.server || batch.next >= batch.count) return;
    for (int i = batch.next; i < batch.count; ++i)
        batch.server->handoff->post({batch.events[i].events, static_cast<uintptr_t>(batch.events[i].data.u64), nullptr});
    batch.count = batch.next;
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(batch.server->handoffSignal.get(), &one, sizeof one);
}

void beforeBlocking() {
    handOffPendingEvents();
    GateHold& hold = gateHold;
    if (!hold.gate || hold.lent) return;
    hold.lent = true;
    hold.gate->lend();
}

void afterBlocking() {
    GateHold& hold = gateHold;
    if (!hold.gate || !hold.lent) return;
    hold.lent = false;
    hold.gate->takeBack();
}

void ioRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    IoContext io{server, serverNumber, {}, {}, 0};
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        io.onReceive = server->onReceive;
        io.onClose = server->onClose;
        io.owner = server->settings.owner;
    }
    epoll_event events[kEventsPerWait];
    Batch& batch = currentBatch;
    ConcurrencyGate& gate = server->gate;
    if (!gate.enter()) return;  // the server stops
    gateHold = {&gate, false};
    // Gives the token back whichever way the loop ends.
    struct Exit {
        ~Exit() {
            if (gateHold.gate && !gateHold.lent) gateHold.gate->leave();
            gateHold = {};
        }
    } exit;
    for (;;) {
        if (!gate.yield()) {  // stopped; the token went back
            gateHold.lent = true;
            return;
        }
        int n = server->io.wait(events, kEventsPerWait);
        if (n < 0) return;
        batch = {server, events, 0, n};
        gate.beginServing();
        struct Served {
            ConcurrencyGate& gate;
            ~Served() { gate.endServing(); }
        } served{gate};
        while (batch.next < batch.count) {
            const epoll_event& event = events[batch.next++];
            if (event.data.u64 == EpollSet::kWakeData) {  // the server stops
                batch = {};
                return;
            }
            if (event.data.u64 == kHandoffData)
                serveHandedOff(io);
            else
                dispatch(io, event.data.u64, event.events);
            gate.served();
        }
        batch = {};
    }
}

void releaseConnection(ServerRecord& server, int serverNumber, int slot, const CloseHandler& onClose,
                       int owner) {
    ConnectionRecord* conn = connectionRecord(&server, slot);
    if (!conn) return;
    int fd;
    int userValue;
    {
        std::lock_guard<LazyLock> hold(conn->lock);
        if (!conn->socketOpen) return;
        fd = conn->socket;
        userValue = conn->userValue;
        conn->connected = 0;
        conn->socketOpen = false;
    }
    // Wake a sender blocked on this connection, then close the descriptor
    // once no send can still be writing into it.
    shutdownSocket(fd);
    {
        std::lock_guard<std::mutex> sending(conn->sendLock);
        ::close(fd);
    }
    server.freeSlots->post({static_cast<uint32_t>(serverNumber), static_cast<uintptr_t>(slot), nullptr});
    if (onClose) onClose(slot, fd, userValue, owner);
}

}  // namespace velmora
