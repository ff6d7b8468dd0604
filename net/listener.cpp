// The listener threads: each waits for a connection, takes a free slot for
// it, raises onAccept and arms the socket's receive. While every slot is
// taken the accepted client waits, and the listener makes room for it by
// shutting down the connection that is least in the middle of something
// (evictForRoom), one more each round while none frees up.
#include <sys/epoll.h>

#include <chrono>

#include "net/engine_clock.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Out of descriptors or memory: the backlog cannot be drained right now.
// How long a client that finds every slot taken waits for a released slot
// before a connection is shut down to make room, and then before the next.
constexpr std::chrono::milliseconds kFirstWait{10};
constexpr std::chrono::milliseconds kRoomWait{50};

bool isResourceShortage(int failureCode) {
    int err = failureCode - failure::kUnlisted;
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void listenerRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    int listenFd;
    AcceptHandler onAccept;
    CloseHandler onClose;
    int owner;
    CompletionQueue* freeSlots;
    int defaultTimeout;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        listenFd = server->listenSocket;
        onAccept = server->onAccept;
        onClose = server->onClose;
        owner = server->settings.owner;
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
        if (!freeSlots->tryDequeue(packet)) {
            // A slot that is being released anyway comes first; only then
            // is a connection shut down to make room.
            bool got = freeSlots->dequeueFor(packet, kFirstWait);
            while (!got) {
                if (freeSlots->isClosed()) return;  // stopped; the socket closes
                evictForRoom(*server);
                got = freeSlots->dequeueFor(packet, kRoomWait);
            }
        }
        const int slot = static_cast<int>(packet.key);
        ConnectionRecord* conn = connectionRecord(server, slot);
        if (!conn) continue;

        const int fd = accepted.socket.release();
        uint32_t generation;
        int handle;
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
            conn->lastUnsent = 0;
            generation = conn->generation.fetch_add(1, std::memory_order_relaxed) + 1;
            conn->handle = connectionHandle(fd, generation);
            handle = conn->handle;
            conn->ioSocket.store(fd, std::memory_order_relaxed);
            // Not servable until armed: an I/O thread holding a stale event
            // of this slot must not read the new socket (and raise
            // onReceive) before onAccept has run.
            conn->ioState.store(kIoBusy, std::memory_order_release);
        }

        if (onAccept) onAccept(slot, handle, 0, owner);

        {
            std::lock_guard<LazyLock> hold(conn->lock);
            conn->connected = 1;
        }
        // Arming: from here on the I/O threads receive on the socket.
        const uint64_t data = connectionEventData(generation, slot);
        bool added;
        {
            // A send from onAccept that had to queue is watched from the start.
            std::lock_guard<std::mutex> out(conn->outputLock);
            added = server->io.add(fd, conn->writeArmed ? kReadWriteEvents : kReadEvents, data);
            conn->registered = added;
        }
        if (!added) {
            releaseConnection(*server, serverNumber, slot, onClose, owner);
            continue;
        }
        // An event that met the slot not yet servable was only marked: raise
        // it again (a modify reports the socket's readiness anew). Under the
        // slot's lock the descriptor cannot be closed (and its number reused)
        // meanwhile.
        // A send that queued meanwhile (from onAccept, or another thread)
        // armed writability itself; the modify keeps that.
        if (conn->ioState.exchange(0, std::memory_order_acq_rel) != kIoBusy) {
            std::lock_guard<std::mutex> out(conn->outputLock);
            std::lock_guard<LazyLock> hold(conn->lock);
            if (conn->socketOpen && conn->generation.load(std::memory_order_relaxed) == generation)
                server->io.modify(fd, conn->writeArmed ? kReadWriteEvents : kReadEvents, data);
        }
    }
}

}  // namespace velmora
