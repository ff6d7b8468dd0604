// Making room when every slot is taken and a client waits: the connection
// that has waited longest between requests goes first, then the one whose
// request has been arriving longest. A connection that responds or still
// has output queued is never chosen.
#include "net/server_record.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Lower is a better choice; 0: not a candidate.
int rank(const ConnectionRecord& conn) {
    if (conn.connected != 1 || !conn.socketOpen || conn.evicted) return 0;
    if (conn.queued.load(std::memory_order_acquire) > 0) return 0;
    switch (conn.phase) {
        case ConnectionPhase::Waiting: return 1;
        case ConnectionPhase::ReadingRequest: return 2;
        case ConnectionPhase::Responding: return 0;
    }
    return 0;
}

}  // namespace

bool evictForRoom(ServerRecord& server) {
    const int slots = server.slotCount.load(std::memory_order_acquire);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int bestSlot = 0, bestRank = 0;
        int64_t bestStamp = 0;
        uint32_t bestGeneration = 0;
        for (int slot = 1; slot <= slots; ++slot) {
            ConnectionRecord& conn = *server.connections[static_cast<size_t>(slot - 1)];
            std::lock_guard<LazyLock> hold(conn.lock);
            const int r = rank(conn);
            if (r == 0) continue;
            if (bestRank == 0 || r < bestRank || (r == bestRank && conn.phaseStamp < bestStamp)) {
                bestSlot = slot;
                bestRank = r;
                bestStamp = conn.phaseStamp;
                bestGeneration = conn.generation.load(std::memory_order_relaxed);
            }
        }
        if (bestSlot == 0) return false;
        // Look again with the output held still: a send may have queued
        // meanwhile, or the slot changed hands.
        ConnectionRecord& conn = *server.connections[static_cast<size_t>(bestSlot - 1)];
        std::lock_guard<std::mutex> out(conn.outputLock);
        std::lock_guard<LazyLock> hold(conn.lock);
        if (rank(conn) == bestRank && conn.phaseStamp == bestStamp &&
            conn.generation.load(std::memory_order_relaxed) == bestGeneration) {
            conn.evicted = true;
            // Its I/O thread sees the receive end and releases the slot.
            shutdownSocket(conn.socket);
            return true;
        }
    }
    return false;
}

}  // namespace velmora
