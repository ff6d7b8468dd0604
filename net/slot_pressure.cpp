// Making room when every slot is taken and a client waits: the connection
// that has waited longest between requests goes first, then the one whose
// request has been arriving longest. A connection that responds, whose
// owner is serving it right now, that has a request waiting to be read, or
// that still has output queued is never chosen. The choice is marked under the slot's lock (the connection takes
// no new phase from then on, so a request that arrives meanwhile is not
// answered half-way) and the close is posted to the connection's owner.
#include <sys/ioctl.h>

#include <algorithm>
#include <vector>

#include "net/engine_clock.h"
#include "net/server_record.h"

namespace velmora {

namespace {

// Bytes the peer sent that the owner has not read yet (a request on its way
// in), or 0.
int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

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
    struct Candidate {
        int rank;
        int64_t stamp;
        int slot;
        uint32_t serial;
    };
    std::vector<Candidate> candidates;
    const int slots = server.slotCount.load(std::memory_order_acquire);
    for (int slot = 1; slot <= slots; ++slot) {
        ConnectionRecord& conn = *server.connections[static_cast<size_t>(slot - 1)];
        std::lock_guard<LazyLock> hold(conn.lock);
        const int r = rank(conn);
        if (r != 0) candidates.push_back({r, conn.phaseStamp, slot, conn.serial.load(std::memory_order_relaxed)});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.stamp < b.stamp;
    });
    for (const Candidate& c : candidates) {
        // Look again: the connection may have moved on, the slot changed
        // hands, or a request may be waiting to be read (it is not idle).
        ConnectionRecord& conn = *server.connections[static_cast<size_t>(c.slot - 1)];
        {
            std::lock_guard<LazyLock> hold(conn.lock);
            if (rank(conn) != c.rank || conn.phaseStamp != c.stamp ||
                conn.serial.load(std::memory_order_relaxed) != c.serial || unreadBytes(conn.socket) > 0)
                continue;
            conn.evicted = true;
        }
        server.roomUnderWay.fetch_add(1, std::memory_order_acq_rel);
        if (chosen) *chosen = {c.slot, c.serial};
        // Dropped only when the connection ended meanwhile: its slot comes back all the same.
        postTask(server, c.slot, c.serial, [&server](int slot, int socket) {
            if (ConnectionRecord* cr = connectionRecord(&server, slot)) closeOnOwner(*cr, socket);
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
