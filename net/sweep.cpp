// The sweep thread: visits every slot in turn, one queue packet per slot,
// closes connections idle for longer than their time-out or reading one
// request for longer than that (after raising onTimeout, which may keep
// them), and keeps the two counters.
#include <chrono>
#include <cstdint>

#include "net/engine_clock.h"
#include "net/server_record.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

CompletionPacket sweepPacket(int slot, int pacing, int defence) {
    return {static_cast<uint32_t>(slot), static_cast<uintptr_t>(pacing),
            reinterpret_cast<void*>(static_cast<intptr_t>(defence))};
}

// Idle for longer than its time-out, or a request that has been arriving
// for longer than that (a peer trickling bytes never looks idle). The
// caller holds the slot's lock.
bool overdue(const ConnectionRecord& conn) {
    const int64_t now = engineNow();
    if (now - conn.lastActivity > conn.timeout) return true;
    return conn.phase == ConnectionPhase::ReadingRequest && now - conn.phaseSince > conn.timeout;
}

}  // namespace

void sweepRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    int limit;
    TimeoutHandler onTimeout;
    int owner;
    int checkInterval;
    int defenceValue;
    CompletionQueue* queue;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        limit = server->settings.connectionLimit;
        onTimeout = server->onTimeout;
        owner = server->settings.owner;
        checkInterval = server->settings.checkInterval;
        defenceValue = server->settings.defenceValue;
        queue = server->sweepQueue.get();
        server->idleCount = 0;
    }

    int connected = 0;
    int notConnected = 0;
    for (;;) {
        CompletionPacket packet;
        if (!queue->dequeue(packet)) return;
        {
            std::lock_guard<LazyLock> hold(server->serverLock);
            if (!server->running) return;
        }
        const int slot = static_cast<int>(packet.byteCount);
        int pacing = static_cast<int>(packet.key);
        int defence = static_cast<int>(reinterpret_cast<intptr_t>(packet.context));

        if (slot <= 0) {  // a sweep begins
            connected = 0;
            notConnected = 0;
            queue->post(sweepPacket(1, 1, 1));
            continue;
        }
        if (slot > limit) {  // a sweep ended
            {
                std::lock_guard<LazyLock> hold(server->serverLock);
                server->connectedCount = connected;
                server->idleCount = notConnected;
                ++server->sweepsDone;
                server->sweepEnded.notify_all();
            }
            if (queue->waitClosedFor(std::chrono::milliseconds(1000))) return;
            queue->post(sweepPacket(0, 0, 0));
            continue;
        }

        if (ConnectionRecord* conn = connectionRecord(server, slot)) {
            std::unique_lock<LazyLock> hold(conn->lock);
            if (conn->connected == 1) {
                ++connected;
                {
                    std::lock_guard<LazyLock> serverHold(server->serverLock);
                    server->connectedCount = connected;
                }
                // Bytes the peer takes out of the socket's own buffer are
                // activity too: a slow download may live for many seconds
                // on what the kernel holds without the engine writing.
                if (conn->socketOpen) {
                    const int unsent = unsentBytes(conn->socket);
                    if (unsent >= 0 && unsent < conn->lastUnsent) conn->lastActivity = engineNow();
                    if (unsent >= 0) conn->lastUnsent = unsent;
                }
                if (onTimeout && overdue(*conn)) {
                    const int socket = conn->handle;
                    const int userValue = conn->userValue;
                    hold.unlock();
                    onTimeout(slot, socket, userValue, owner);
                    hold.lock();
                }
                // The I/O thread that sees the receive end releases the slot.
                if (conn->connected == 1 && conn->socketOpen && overdue(*conn)) shutdownSocket(conn->socket);
            } else {
                ++notConnected;
                // The defence counter: with the only value in use (1) it never moves.
                if (engineNow() - conn->lastActivity >= int64_t{conn->timeout} + 1 && defence < defenceValue)
                    ++defence;
            }
        }

        if (pacing >= checkInterval) {
            pacing = 0;
            if (queue->waitClosedFor(std::chrono::milliseconds(1))) return;
        }
        queue->post(sweepPacket(slot + 1, pacing + 1, defence));
    }
}

}  // namespace velmora
