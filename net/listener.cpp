// The listener threads: each waits for a connection, takes a free slot for
// it, raises onAccept and arms the socket's receive. While every slot is
// taken the accepted client waits, and the listener makes room for it at
// once by closing the one connection that is least in the middle of
// something (evictForRoom); it chooses another only when that one's slot
// went to someone else or when none could be chosen yet, looking again
// after 1, 2, 4... up to 50 ms.
#include <sys/epoll.h>

#include <algorithm>
#include <chrono>

#include "net/engine_clock.h"
#include "net/engine_probe.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// How long a waiting client waits for a slot before it looks again: first
// kFirstRetry, doubling up to kRoomWait.
constexpr std::chrono::milliseconds kFirstRetry{1};
constexpr std::chrono::milliseconds kRoomWait{50};
// How long a client waits for the slot of a connection that is being
// released anyway before it closes one.
constexpr std::chrono::milliseconds kReleaseWait{5};

// The next serial after `last`: 1..kLastSerial, then 1 again.
uint32_t takeSerial(std::atomic<uint32_t>& last) {
    uint32_t seen = last.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = seen >= kLastSerial ? 1 : seen + 1;
    } while (!last.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return next;
}

// Whether the waiting clients outnumber the connections closed for them
// whose slots are still to come back: one connection closed per client.
bool roomNeeded(const ServerRecord& server) {
    return server.roomUnderWay.load(std::memory_order_acquire) <
           server.waitingNewcomers.load(std::memory_order_acquire);
}

// A slot for an accepted client. Every slot taken: room is made for it by
// closing one connection, and it waits for a slot. While some client waits
// a new one does not take a slot freed for another, but makes its own
// room. false when the server stops.
bool takeSlot(ServerRecord& server, CompletionQueue& freeSlots, CompletionPacket& packet) {
    if (server.waitingNewcomers.load(std::memory_order_acquire) == 0) {
        if (freeSlots.tryDequeue(packet)) return true;
        if (server.unclaimedReleases.load(std::memory_order_acquire) > 0 &&
            freeSlots.dequeueFor(packet, kReleaseWait))
            return true;
    }
    server.waitingNewcomers.fetch_add(1, std::memory_order_acq_rel);
    struct Done {
        std::atomic<int>& waiting;
        ~Done() { waiting.fetch_sub(1, std::memory_order_acq_rel); }
    } done{server.waitingNewcomers};
    EvictedConnection chosen;
    bool madeRoom = roomNeeded(server) && evictForRoom(server, &chosen);
    // Look again soon at first, later less often: the slot freed for this
    // client may go to another waiting one, and while no connection can go,
    // the clients that arrived together are answered within milliseconds
    // and can then make room.
    std::chrono::milliseconds retry = kFirstRetry;
    for (;;) {
        if (freeSlots.dequeueFor(packet, retry)) return true;
        if (freeSlots.isClosed()) return false;
        retry = std::min(retry * 2, kRoomWait);
        // Its room went to another client, or no connection could go before;
        // a room under way for another client that took this one's will
        // come back to the waiting.
        if ((!madeRoom || !connectionLives(server, chosen)) && roomNeeded(server))
            madeRoom = evictForRoom(server, &chosen);
    }
}

// Out of descriptors or memory: the backlog cannot be drained right now.
bool isResourceShortage(int failureCode) {
    int err = failureCode - failure::kUnlisted;
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

bool setLastSerial(int serverNumber, uint32_t last) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return false;
    server->lastSerial.store(last, std::memory_order_relaxed);
    return true;
}

void listenerRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    int listenFd;
    AcceptHandler onAccept;
    CloseHandler onClose;
    int eventTag;
    CompletionQueue* freeSlots;
    int defaultTimeout;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        listenFd = server->listenSocket;
        onAccept = server->onAccept;
        onClose = server->onClose;
        eventTag = server->settings.eventTag;
        freeSlots = server->freeSlots.get();
        defaultTimeout = server->settings.defaultTimeout;
    }

    for (;;) {
        AcceptedSocket accepted = acceptConnection(listenFd);
        if (server->stopping.load(std::memory_order_acquire)) return;
        if (!accepted.socket.valid()) {
            // A short pause keeps a full descriptor table from becoming a
            // busy loop; it ends at once when the server stops.
            if (isResourceShortage(accepted.failure) &&
                freeSlots->waitClosedFor(std::chrono::milliseconds(100)))
                return;
            continue;
        }

        CompletionPacket packet;
        if (!takeSlot(*server, *freeSlots, packet)) return;  // stopped; the socket closes
        const int slot = static_cast<int>(packet.key);
        ConnectionRecord* conn = connectionRecord(server, slot);
        if (!conn) continue;

        const int fd = accepted.socket.release();
        const uint32_t serial = takeSerial(server->lastSerial);
        const int handle = static_cast<int>(serial);
        {
            std::lock_guard<LazyLock> hold(conn->lock);
            conn->peerAddress = accepted.peerAddress;
            conn->peerPort = accepted.peerPort;
            conn->socket = fd;
            conn->socketOpen = true;
            conn->lastActivity = engineNow();
            conn->timeout = defaultTimeout;
            conn->phase = ConnectionPhase::Waiting;
            conn->phaseSince = conn->lastActivity;
            conn->phaseStamp = steadyNanoseconds();
            conn->evicted = false;
            conn->userValue = 0;
            conn->timeoutPosted = false;
            conn->lastUnsent = 0;
            conn->closeDue = false;
            conn->peerEnded.store(false, std::memory_order_relaxed);
            conn->broken.store(false, std::memory_order_relaxed);
            conn->handle = handle;
            conn->ioSocket.store(fd, std::memory_order_relaxed);
            // This thread owns the slot until the socket is armed: an I/O
            // thread holding a stale event of this slot must not read the
            // new socket (and raise onReceive) before onAccept has run.
            conn->ioState.store(kIoBusy, std::memory_order_release);
        }
        {
            std::lock_guard<std::mutex> hold(conn->taskLock);
            conn->serial.store(serial, std::memory_order_relaxed);
            conn->takesTasks = true;
        }

        {
            const OwnerScope owning(server, slot);
            if (onAccept) onAccept(slot, handle, 0, eventTag);
        }

        {
            std::lock_guard<LazyLock> hold(conn->lock);
            conn->connected = 1;
        }
        // Arming: from here on the I/O threads receive on the socket.
        const uint64_t data = connectionEventData(serial, slot);
        bool added = false;
        if (!conn->closeDue && !server->stopping.load(std::memory_order_acquire)) {
            // A send from onAccept that had to queue is watched from the start.
            std::lock_guard<std::mutex> out(conn->outputLock);
            added = server->io.add(fd, conn->writeArmed ? kReadWriteEvents : kReadEvents, data);
            conn->registered = added;
        }
        if (!added) {
            const OwnerScope owning(server, slot);
            releaseConnection(*server, serverNumber, slot, onClose, eventTag);
            continue;
        }
        // An event that met the slot not yet servable was only marked: raise
        // it again (a modify reports the socket's readiness anew). Under the
        // slot's lock the descriptor cannot be closed (and its number reused)
        // meanwhile. A send that queued meanwhile (from onAccept, or another
        // thread) armed writability itself; the modify keeps that. A task
        // posted meanwhile goes to the I/O threads.
        if (conn->ioState.exchange(0, std::memory_order_acq_rel) != kIoBusy) {
            std::lock_guard<std::mutex> out(conn->outputLock);
            std::lock_guard<LazyLock> hold(conn->lock);
            if (conn->socketOpen && conn->serial.load(std::memory_order_relaxed) == serial)
                server->io.modify(fd, conn->writeArmed ? kReadWriteEvents : kReadEvents, data);
        }
        if (conn->tasksDue.load(std::memory_order_acquire)) kickOwner(*server, *conn, slot, serial);
    }
}

}  // namespace velmora
