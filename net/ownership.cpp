// The ownership of a connection (see ownership.h).
#include "net/ownership.h"

namespace velmora {

namespace {
thread_local const Connection* ownedConnection = nullptr;
}  // namespace

bool Ownership::claim(bool hangUp) {
    const uint32_t mark = kAgain | (hangUp ? kHangUp : 0);
    uint32_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if (state & kBusy) {
            // Another thread owns it: tell it to look once more.
            if (state_.compare_exchange_weak(state, state | mark, std::memory_order_acq_rel)) return false;
        } else if (state_.compare_exchange_weak(state, kBusy, std::memory_order_acq_rel)) {
            return true;
        }
    }
}

bool Ownership::letGo(bool& hangUp) {
    uint32_t expected = kBusy;
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return true;
    // Something came meanwhile: keep the connection, and take its marks.
    hangUp = (state_.exchange(kBusy, std::memory_order_acq_rel) & kHangUp) != 0;
    return false;
}

bool Ownership::nudge() {
    uint32_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if (!(state & kBusy)) return false;
        // The owner is at work (or the taker arms the socket): it looks
        // again before it lets go.
        if (state_.compare_exchange_weak(state, state | kAgain, std::memory_order_acq_rel)) return true;
    }
}

OwnerScope::OwnerScope(const Connection& conn) : previous_(ownedConnection) { ownedConnection = &conn; }

OwnerScope::~OwnerScope() { ownedConnection = previous_; }

bool ownedByCaller(const Connection& conn) { return ownedConnection == &conn; }

}  // namespace velmora
