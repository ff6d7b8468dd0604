// The sweep thread: visits every slot in turn, one queue packet per slot,
// and keeps the two counters. A connection idle for longer than its
// time-out, or reading one request for longer than that, gets a time-out
// task: its owner raises onTimeout (which may keep it) and closes it if it
// is still overdue.
#include <chrono>
#include <cstdint>

#include "net/server_record.h"

namespace velmora {

namespace {

CompletionPacket sweepPacket(int slot, int pacing, int defence) {
    return {static_cast<uint32_t>(slot), static_cast<uintptr_t>(pacing),
            reinterpret_cast<void*>(static_cast<intptr_t>(defence))};
}

}  // namespace

void sweepRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    int limit;
    EngineEvents events;
    int checkInterval;
    int defenceValue;
    CompletionQueue* queue;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        limit = server->settings.connectionLimit;
        events = server->events;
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

        if (Connection* conn = server->slots.at(slot)) {
            const Connection::SweepVisit visit = conn->visitForSweep();
            if (visit.connected) {
                ++connected;
                std::lock_guard<LazyLock> hold(server->serverLock);
                server->connectedCount = connected;
            } else {
                ++notConnected;
                // The defence counter: with the only value in use (1) it never moves.
                if (defence < defenceValue && conn->idleFreeSlot()) ++defence;
            }
            // The owner decides, after onTimeout, whether the connection ends.
            if (visit.overdue != 0) {
                server->io.withPermit(
                    [&](const PostPermit& permit) { return conn->postTimeOut(visit.overdue, events, permit); });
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
