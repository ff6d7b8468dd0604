#pragma once
// SlotPool: a server's connection slots and the pool of free ones. The
// listener takes a free slot for each accepted client; when every slot is
// taken it makes room at once by closing the connection that is least in
// the middle of something (Connection::roomCandidate) and waits for a slot
// to come back. A released connection gives its slot back only after its
// close was handled, so a slot's next connection never meets the last one.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "net/connection.h"
#include "platform/completion_queue.h"

namespace velmora {

class IoThreads;

class SlotPool {
public:
    SlotPool() = default;
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // Replaces the slots by `limit` fresh connections, each with its
    // receive buffer, all free; while it runs at() finds none. false when
    // memory ran out (the slots made so far stay).
    bool rebuild(IoThreads& io, int serverNumber, int limit, int receiveSize, int timeout);
    // The connection of a slot, nullptr outside 1..count(). The slots stay
    // after a stop, so the accessors answer from their last state.
    Connection* at(int slot) const {
        if (slot < 1 || slot > count_.load(std::memory_order_acquire)) return nullptr;
        return connections_[static_cast<size_t>(slot - 1)].get();
    }
    int count() const { return count_.load(std::memory_order_acquire); }

    // A free slot for an accepted client, making room when every slot is
    // taken; false when the pool closed (the server stops).
    bool take(int& slot);
    // Stop: no slot is taken any more; waiting clients give up.
    void close();
    // Waits up to `pause`; true when the pool closed.
    bool waitClosedFor(std::chrono::milliseconds pause);

    // A connection's release began (madeRoom: it was closed to make room).
    void releaseBegins(bool madeRoom);
    // ... and ended: its slot is free again.
    void giveBack(int slot, bool madeRoom);

private:
    // Whether the waiting clients outnumber the connections closed for them
    // whose slots are still to come back.
    bool roomNeeded() const;
    // Chooses one connection to close for a waiting client and posts its
    // close; `chosen` receives which. false when none qualifies.
    struct Chosen {
        int slot = 0;
        uint32_t serial = 0;
    };
    bool makeRoom(Chosen& chosen);

    IoThreads* io_ = nullptr;
    int serverNumber_ = 0;
    std::unique_ptr<CompletionQueue> free_;  // free slot numbers; made by rebuild, closed by close
    // [slot-1]; rebuilt while count_ is 0, then published by count_.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::atomic<int> count_{0};
    // Accepted clients waiting for a slot; while any waits, a newly accepted
    // client makes its own room instead of taking a slot freed for another.
    std::atomic<int> waiting_{0};
    // Connections closed to make room whose slots have not come back yet;
    // while they cover every waiting client, none closes another.
    std::atomic<int> roomUnderWay_{0};
    // Releases under way that no client made room for: their slots are about
    // to come back, so a client waits a moment for one before it closes a
    // connection.
    std::atomic<int> unclaimedReleases_{0};
};

}  // namespace velmora
