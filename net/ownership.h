#pragma once
// Ownership: which thread serves a connection right now. At most one does:
// it reads the connection, writes its queued output, runs the tasks posted
// to it, raises its events, and closes and releases it, one thing at a time
// and in order. An I/O thread claims the connection for each event and lets
// go once the connection has no more work; a thread that finds it owned
// leaves a mark instead, and the owner looks again before it lets go, so
// nothing that arrives is missed and nothing overlaps.
//
// A slot that holds no connection stays owned (by the pool of free slots):
// an event or task that comes late for an ended connection finds it owned
// and never runs. The thread that takes the slot for a new connection holds
// it (holdForNewConnection) until the socket is armed, then hands it on
// (endHold).
#include <atomic>
#include <cstdint>

namespace velmora {

class Connection;

class Ownership {
public:
    Ownership() = default;
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;

    // Claims the connection for one event; false when another thread owns
    // it, which sees the event (and `hangUp`: it reported an end of stream)
    // before it lets go.
    bool claim(bool hangUp);
    // The owner lets go; false when an event or a task came meanwhile: the
    // caller still owns the connection and looks again. `hangUp` tells
    // whether one of those events reported an end of stream.
    bool letGo(bool& hangUp);
    // Asks the owner to look once more; false when nobody owns the
    // connection, so the caller must hand an event to the I/O threads.
    bool nudge();
    // Whether some thread owns the connection now (for other threads: a hint).
    bool owned() const { return (state_.load(std::memory_order_acquire) & kBusy) != 0; }

    // The taker of a free slot holds it for the new connection: the marks
    // left for the slot's last connection are dropped.
    void holdForNewConnection() { state_.store(kBusy, std::memory_order_release); }
    // Ends that hold; true when an event or task came meanwhile, which then
    // has to be raised again for the I/O threads.
    bool endHold() { return state_.exchange(0, std::memory_order_acq_rel) != kBusy; }

private:
    static constexpr uint32_t kBusy = 1;
    static constexpr uint32_t kAgain = 2;
    static constexpr uint32_t kHangUp = 4;  // with kAgain: the event reported an end of stream
    // A free slot is owned (see above).
    std::atomic<uint32_t> state_{kBusy};
};

// Marks the calling thread as the owner of a connection for the scope's
// life (scopes nest: a handler of one connection may not own another, but
// stop and the hand-over mark the connection they act for).
class OwnerScope {
public:
    explicit OwnerScope(const Connection& conn);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

private:
    const Connection* previous_;
};
// Whether the calling thread owns `conn` now.
bool ownedByCaller(const Connection& conn);

}  // namespace velmora
