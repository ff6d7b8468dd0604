/*
 * Keeps, per connection slot 1..size, an upload buffer and a busy flag, stored at vector index
 * slot - 1. Every call first rejects a slot outside that range. Buffers change without locking;
 * each busy flag is guarded by its own slot's lock, so different slots never contend.
 */
#include "net/connection_guard_table.h"

#include <mutex>

namespace velmora {

int ConnectionGuardTable::init(int n) {
    if (size_ != 0 || n < 0) return 0;
    buffers_.assign(static_cast<size_t>(n), Bytes());
    busy_.assign(static_cast<size_t>(n), 0);
    locks_.clear();
    locks_.reserve(static_cast<size_t>(n));
    // Each lock sits behind a unique_ptr, so its address stays fixed while the vector grows.
    for (int i = 0; i < n; ++i) locks_.push_back(std::make_unique<Lock>());
    size_ = n;
    return 1;
}

int ConnectionGuardTable::setBuffer(int slot, const Bytes& data) {
    if (!validSlot(slot)) return 0;
    // Copying into a temporary and swapping lets the old contents' memory leave with the
    // temporary.
    Bytes(data).swap(buffers_[slot - 1]);
    return 1;
}

int ConnectionGuardTable::appendBuffer(int slot, const Bytes& data) {
    if (!validSlot(slot)) return 0;
    buffers_[slot - 1] += data;
    return 1;
}

int ConnectionGuardTable::takeBuffer(int slot, Bytes& data) {
    if (!validSlot(slot)) return 0;
    Bytes& stored = buffers_[slot - 1];
    // Example: stored "ab", data "cd": stored becomes "abcd", the swap hands that to data, and the
    // swap with an empty Bytes frees the leftover "cd".
    stored += data;
    data.swap(stored);
    Bytes().swap(stored);
    return 0;
}

int ConnectionGuardTable::applyBuffer(int slot, int mode, Bytes& data) {
    switch (mode) {
        case 0: return setBuffer(slot, data);
        case 1: return appendBuffer(slot, data);
        case 2: return takeBuffer(slot, data);
        default: return 0;
    }
}

int ConnectionGuardTable::releaseBuffer(int slot) {
    if (!validSlot(slot)) return 0;
    Bytes().swap(buffers_[slot - 1]);
    return 1;
}

size_t ConnectionGuardTable::bufferSize(int slot) const {
    return validSlot(slot) ? buffers_[slot - 1].size() : 0;
}

int ConnectionGuardTable::isBusy(int slot) {
    if (!validSlot(slot)) return 0;
    std::lock_guard<Lock> hold(*locks_[slot - 1]);
    return busy_[slot - 1];
}

void ConnectionGuardTable::markBusy(int slot) {
    if (!validSlot(slot)) return;
    std::lock_guard<Lock> hold(*locks_[slot - 1]);
    busy_[slot - 1] = 1;
}

void ConnectionGuardTable::clearBusy(int slot) {
    if (!validSlot(slot)) return;
    std::lock_guard<Lock> hold(*locks_[slot - 1]);
    busy_[slot - 1] = 0;
}

}  // namespace velmora
