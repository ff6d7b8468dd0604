// Making room when every slot is taken and a client waits: the connection
// that has waited longest between requests goes first, then the one whose
// request has been arriving longest. A connection that responds, whose
// owner is serving it right now, or that still has output queued is never
// chosen. The choice is marked under the slot's lock (the connection takes
// no new phase from then on, so a request that arrives meanwhile is not
// answered half-way) and the close is posted to the connection's owner.
#include "net/server_record.h"

namespace velmora {

namespace {

// Lower is a better choice; 0: not a candidate. The caller holds the slot's lock.
int rank(const ConnectionRecord& conn) {
    if (conn.connected != 1 || !conn.socketOpen || conn.evicted) return 0;
    if (conn.queued.load(std::memory_order_acquire) > 0) return 0;
    if (conn.ioState.load(std::memory_order_acquire) & kIoBusy) return 0;
    switch (conn.phase) {
        case ConnectionPhase::Waiting: return 1;
        case ConnectionPhase::ReadingRequest: return 2;
        case ConnectionPhase::Responding: return 0;
    }
    return 0;
}

}  // namespace

bool evictForRoom(ServerRecord& server, EvictedConnection* chosen) {
    const int slots = server.slotCount.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int bestSlot = 0, bestRank = 0;
        int64_t bestStamp = 0;
        uint32_t bestSerial = 0;
        for (int slot = 1; slot <= slots; ++slot) {
            ConnectionRecord& conn = *server.connections[static_cast<size_t>(slot - 1)];
            std::lock_guard<LazyLock> hold(conn.lock);
            const int r = rank(conn);
            if (r == 0) continue;
            if (bestRank == 0 || r < bestRank || (r == bestRank && conn.phaseStamp < bestStamp)) {
                bestSlot = slot;
                bestRank = r;
                bestStamp = conn.phaseStamp;
                bestSerial = conn.serial.load(std::memory_order_relaxed);
            }
        }
        if (bestSlot == 0) return false;
        // Look again: the connection may have moved on, or the slot changed hands.
        ConnectionRecord& conn = *server.connections[static_cast<size_t>(bestSlot - 1)];
        {
            std::lock_guard<LazyLock> hold(conn.lock);
            if (rank(conn) != bestRank || conn.phaseStamp != bestStamp ||
                conn.serial.load(std::memory_order_relaxed) != bestSerial)
                continue;
            conn.evicted = true;
        }
        if (chosen) *chosen = {bestSlot, bestSerial};
        // Dropped only when the connection ended meanwhile: its slot comes back all the same.
        postTask(server, bestSlot, bestSerial, [&server](int slot, int socket) {
            if (ConnectionRecord* c = connectionRecord(&server, slot)) closeOnOwner(*c, socket);
        });
        return true;
    }
    return false;
}

bool connectionLives(ServerRecord& server, const EvictedConnection& which) {
    ConnectionRecord* conn = connectionRecord(&server, which.slot);
    if (!conn) return false;
    std::lock_guard<LazyLock> hold(conn->lock);
    return conn->socketOpen && conn->serial.load(std::memory_order_relaxed) == which.serial;
}

}  // namespace velmora
