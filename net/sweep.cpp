// The sweep thread: visits every slot in turn, one queue packet per slot,
// and keeps the two counters. A connection idle for longer than its
// time-out, or reading one request for longer than that, gets a time-out
// task: its owner raises onTimeout (which may keep it) and closes it if it
// is still overdue.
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

// The time-out of one connection, run by its owner.
void timeOut(ServerRecord& server, const TimeoutHandler& onTimeout, int eventTag, int slot, int socket) {
    ConnectionRecord* conn = connectionRecord(&server, slot);
    if (!conn) return;
    int userValue;
    {
        std::lock_guard<LazyLock> hold(conn->lock);
        conn->timeoutPosted = false;
        if (!conn->socketOpen || conn->handle != socket || !overdue(*conn)) return;
        userValue = conn->userValue;
    }
    onTimeout(slot, socket, userValue, eventTag);
    bool still;
    {
        std::lock_guard<LazyLock> hold(conn->lock);
        still = conn->socketOpen && overdue(*conn);
    }
    if (still) closeOnOwner(*conn, socket);
}

}  // namespace

void sweepRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    int limit;
    TimeoutHandler onTimeout;
    int eventTag;
    int checkInterval;
    int defenceValue;
    CompletionQueue* queue;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        limit = server->settings.connectionLimit;
        onTimeout = server->onTimeout;
        eventTag = server->settings.eventTag;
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
            uint32_t overdueSerial = 0;
            {
                std::lock_guard<LazyLock> hold(conn->lock);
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
                    if (conn->socketOpen && !conn->timeoutPosted && overdue(*conn)) {
                        conn->timeoutPosted = true;
                        overdueSerial = static_cast<uint32_t>(conn->handle);
                    }
                } else {
                    ++notConnected;
                    // The defence counter: with the only value in use (1) it never moves.
                    if (engineNow() - conn->lastActivity >= int64_t{conn->timeout} + 1 && defence < defenceValue)
                        ++defence;
                }
            }
            // The owner decides, after onTimeout, whether the connection ends.
            if (overdueSerial != 0 && onTimeout) {
                postTask(*server, slot, overdueSerial, [server, onTimeout, eventTag](int s, int socket) {
                    timeOut(*server, onTimeout, eventTag, s, socket);
                });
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
