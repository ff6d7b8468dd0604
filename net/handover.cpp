// The hand-over of a connection to its owner (see handover.h).
#include "net/handover.h"

#include <unistd.h>

#include "net/io_threads.h"
#include "net/slot_pool.h"

namespace velmora {

namespace {

// Serials of a server's connections run 1..2^31-1 and then start over, so a
// (slot, socket) pair names one connection for 2^31 connections of the
// server, whichever slots they took.
constexpr uint32_t kLastSerial = 0x7fffffffu;

uint32_t takeSerial(std::atomic<uint32_t>& last) {
    uint32_t seen = last.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = seen >= kLastSerial ? 1 : seen + 1;
    } while (!last.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return next;
}

}  // namespace

bool Handover::accept(SlotPool& pool, const EngineEvents& events, Accepted client,
                      std::atomic<uint32_t>& lastSerial, const std::atomic<bool>& stopping) {
    int slot = 0;
    if (!pool.take(slot)) {
        ::close(client.fd);
        return false;
    }
    Connection* conn = pool.at(slot);
    if (!conn) {
        ::close(client.fd);
        return true;
    }
    const uint32_t serial = takeSerial(lastSerial);
    // A free slot is owned already (ownership.h); this thread holds it for
    // the new connection until the socket is armed, so an I/O thread holding
    // a stale event of the slot cannot read the new socket (and raise
    // onReceive) before onAccept has run.
    conn->ownership_.holdForNewConnection();
    bool watched;
    {
        const OwnerScope owning(*conn);
        conn->begin(client.fd, client.peerAddress, client.peerPort, client.timeout, serial);
        if (events.onAccept) events.onAccept(slot, static_cast<int>(serial), 0, events.eventTag);
        // From here on the I/O threads receive on the socket.
        watched = !stopping.load(std::memory_order_acquire) && conn->watch();
        if (!watched) conn->release(events, pool);
    }
    if (!watched) return true;
    // An event or task that met the connection held was only marked: raise
    // it again for the I/O threads.
    if (conn->ownership_.endHold()) conn->rewatch(serial);
    if (conn->tasksDue_.load(std::memory_order_acquire) && !conn->ownership_.nudge())
        conn->io_.handOff(serial, slot, 0);
    return true;
}

void Handover::releaseAll(SlotPool& pool, const EngineEvents& events) {
    const int slots = pool.count();
    for (int slot = 1; slot <= slots; ++slot) {
        Connection& conn = *pool.at(slot);
        const OwnerScope owning(conn);
        conn.release(events, pool);
        conn.freeReceiveBuffer();
    }
}

}  // namespace velmora
