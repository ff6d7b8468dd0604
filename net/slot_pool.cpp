// The slot pool and room-making (see slot_pool.h). The connection that has
// waited longest between requests goes first, then the one whose request
// has been arriving longest. One that responds, whose owner is serving it,
// that has a request waiting to be read or output queued is never chosen.
// The choice is marked on the connection (it takes no new phase from then
// on, so a request that arrives meanwhile is not answered half-way) and
// its close is posted to its owner.
#include "net/slot_pool.h"

#include <algorithm>
#include <new>

#include "net/io_threads.h"

namespace velmora {

namespace {

// How long a waiting client waits for a slot before it looks again: first
// kFirstRetry, doubling up to kRoomWait.
constexpr std::chrono::milliseconds kFirstRetry{1};
constexpr std::chrono::milliseconds kRoomWait{50};
// How long a client waits for the slot of a connection that is being
// released anyway before it closes one: it looks every kReleaseWait while
// such a release is under way, for kReleaseWaitLimit at most. A release
// takes microseconds, but its thread may be kept off the processor for
// longer on a busy machine, and a connection closed for room is lost for
// good.
constexpr std::chrono::milliseconds kReleaseWait{5};
constexpr std::chrono::milliseconds kReleaseWaitLimit{200};

CompletionPacket slotPacket(int serverNumber, int slot) {
    return {static_cast<uint32_t>(serverNumber), static_cast<uintptr_t>(slot), nullptr};
}

}  // namespace

bool SlotPool::rebuild(IoThreads& io, int serverNumber, int limit, int receiveSize, int timeout) {
    io_ = &io;
    serverNumber_ = serverNumber;
    count_.store(0, std::memory_order_release);
    connections_.clear();
    free_ = std::make_unique<CompletionQueue>();
    waiting_.store(0, std::memory_order_release);
    roomUnderWay_.store(0, std::memory_order_release);
    unclaimedReleases_.store(0, std::memory_order_release);
    try {
        connections_.reserve(static_cast<size_t>(limit));
        for (int slot = 1; slot <= limit; ++slot) {
            connections_.push_back(std::make_unique<Connection>(io, slot, receiveSize, timeout));
            free_->post(slotPacket(serverNumber, slot));
        }
    } catch (const std::bad_alloc&) {
        count_.store(static_cast<int>(connections_.size()), std::memory_order_release);
        return false;
    }
    count_.store(limit, std::memory_order_release);
    return true;
}

void SlotPool::close() {
    if (free_) free_->close();
}

bool SlotPool::waitClosedFor(std::chrono::milliseconds pause) { return !free_ || free_->waitClosedFor(pause); }

bool SlotPool::roomNeeded() const {
    return roomUnderWay_.load(std::memory_order_acquire) < waiting_.load(std::memory_order_acquire);
}

bool SlotPool::take(int& slot) {
    CompletionPacket packet;
    const auto took = [&] {
        slot = static_cast<int>(packet.key);
        return true;
    };
    if (waiting_.load(std::memory_order_acquire) == 0) {
        if (free_->tryDequeue(packet)) return took();
        const auto giveUp = std::chrono::steady_clock::now() + kReleaseWaitLimit;
        while (unclaimedReleases_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < giveUp) {
            if (free_->dequeueFor(packet, kReleaseWait)) return took();
            if (free_->isClosed()) return false;
        }
    }
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    struct Done {
        std::atomic<int>& waiting;
        ~Done() { waiting.fetch_sub(1, std::memory_order_acq_rel); }
    } done{waiting_};
    Chosen chosen;
    bool madeRoom = roomNeeded() && makeRoom(chosen);
    // Look again soon at first, later less often: the slot freed for this
    // client may go to another waiting one, and while no connection can go,
    // the clients that arrived together are answered within milliseconds
    // and can then make room.
    std::chrono::milliseconds retry = kFirstRetry;
    for (;;) {
        if (free_->dequeueFor(packet, retry)) return took();
        if (free_->isClosed()) return false;
        retry = std::min(retry * 2, kRoomWait);
        // Its room went to another client, or no connection could go before;
        // a room under way for another client that took this one's will
        // come back to the waiting.
        Connection* was = at(chosen.slot);
        const bool chosenLives = madeRoom && was && was->lives(chosen.serial);
        if (!chosenLives && roomNeeded()) madeRoom = makeRoom(chosen);
    }
}

bool SlotPool::makeRoom(Chosen& chosen) {
    struct Candidate {
        Connection::RoomCandidate seen;
        int slot;
    };
    std::vector<Candidate> candidates;
    const int slots = count();
    for (int slot = 1; slot <= slots; ++slot) {
        const Connection::RoomCandidate c = connections_[static_cast<size_t>(slot - 1)]->roomCandidate();
        if (c.rank != 0) candidates.push_back({c, slot});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.seen.rank != b.seen.rank ? a.seen.rank < b.seen.rank : a.seen.stamp < b.seen.stamp;
    });
    for (const Candidate& c : candidates) {
        Connection& conn = *connections_[static_cast<size_t>(c.slot - 1)];
        if (!conn.chooseForRoom(c.seen)) continue;
        roomUnderWay_.fetch_add(1, std::memory_order_acq_rel);
        chosen = {c.slot, c.seen.serial};
        // Not posted only when the connection ended meanwhile: its slot
        // comes back all the same.
        io_->withPermit([&](const PostPermit& permit) { return conn.close(static_cast<int>(c.seen.serial), &permit); });
        return true;
    }
    return false;
}

void SlotPool::releaseBegins(bool madeRoom) {
    if (!madeRoom) unclaimedReleases_.fetch_add(1, std::memory_order_acq_rel);
}

void SlotPool::giveBack(int slot, bool madeRoom) {
    if (free_) free_->post(slotPacket(serverNumber_, slot));
    if (madeRoom)
        roomUnderWay_.fetch_sub(1, std::memory_order_acq_rel);
    else
        unclaimedReleases_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace velmora
