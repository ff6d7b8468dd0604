#pragma once
// Connection: one slot of a running server and the client connection it
// holds. Its fields are private. What is public may be called by any
// thread: sending, closing, setting the phase, the accessors, and what the
// sweep and the slot pool read to choose by; each checks the caller's
// handle (its socket): setters act only on the live connection, getters
// answer only for the slot's last one. Posting a task takes a PostPermit,
// which only IoThreads::withPermit gives out (no table is rebuilt meanwhile).
// Everything else (reading, writing the queue, running the tasks, raising
// the events, releasing) is private to the owner's units (the I/O threads
// and the hand-over) and checks that the calling thread owns the connection.
//
// Lock order: outputLock_, then lock_; taskLock_ alone. No path holds the
// locks of two connections, and no lock is held while a handler or task runs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/lock.h"
#include "net/output_queue.h"
#include "net/ownership.h"
#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

class IoThreads;
class SlotPool;

// Leave to post a task to a connection. Only the I/O threads give it out,
// while they take posts (from start until the I/O threads ended), so no
// post meets a table or queue that is being rebuilt.
class PostPermit {
private:
    friend class IoThreads;
    PostPermit() = default;
};

// The handlers of a run and the number handed back with them, as each
// engine thread copies them at its start.
struct EngineEvents {
    AcceptHandler onAccept;
    ReceiveHandler onReceive;
    CloseHandler onClose;
    DrainHandler onDrain;  // may be empty
    TimeoutHandler onTimeout;
    int eventTag = 0;
};

class Connection {
public:
    Connection(IoThreads& io, int slot, int receiveSize, int timeout);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int slot() const { return slot_; }
    bool ownedByCaller() const { return velmora::ownedByCaller(*this); }

    // --- Any thread ---------------------------------------------------
    // Writes [data, data + length) or queues what the socket does not take
    // now (see tcp_server.h); `shared` (holding data at `offset`) is queued
    // by reference instead of a copy. false for a handle that is not live,
    // a connection that failed, or copies past the bound (it is shut down).
    bool send(int handle, const char* data, size_t length, const SharedBytes* shared, size_t offset);
    // Writes a copy of the head, then the file's bytes [offset, offset +
    // length), or queues what the socket does not take now; the same
    // results as send. A file found shorter before anything was written:
    // false, nothing sent, the connection stays; found shorter later, when
    // the queue gets to the missing bytes: the connection fails.
    bool sendFromFile(int handle, const char* head, size_t headLength, const SharedFile& file, int64_t offset,
                      size_t length);
    // Closes the connection: on the owner at once (it is released once the
    // running handler or task returns), from any other thread by a task
    // posted to the owner. false when `handle` is not live.
    bool close(int handle, const PostPermit* permit);
    // Queues task for the owner and makes sure the owner looks; false,
    // dropping it, when `serial` is not the live connection.
    bool post(uint32_t serial, ConnectionTask task, const PostPermit& permit);
    // The sweep found the connection overdue: its owner raises onTimeout
    // (which may keep it by touching it or lengthening its time-out) and
    // closes it when it is still overdue. false when `serial` is not live.
    bool postTimeOut(uint32_t serial, const EngineEvents& events, const PostPermit& permit);
    // Records where the connection stands; false when `handle` is not live
    // or the connection was chosen to make room.
    bool setPhase(int handle, ConnectionPhase phase);

    int64_t queuedOutput() const { return queued_.load(std::memory_order_acquire); }
    // The first `length` received bytes (valid inside onReceive only).
    std::string_view received(int handle, int length);
    int64_t lastActivityTime(int handle);
    bool touch(int handle);
    bool setTimeout(int handle, int seconds);
    int remainingTime(int handle);
    void peer(Text& address, int& port, int& handle);
    bool setUserValue(int handle, int value);
    int userValue(int handle);

    // The live connection's serial, 0 when the slot holds none.
    uint32_t liveSerial();
    // Whether the connection `serial` still holds the slot.
    bool lives(uint32_t serial);

    // The sweep's visit: counts the connection, notes what the peer took
    // out of the socket as activity, and tells whether a time-out is due
    // (once: the serial of the overdue connection, else 0).
    struct SweepVisit {
        bool connected = false;
        uint32_t overdue = 0;
    };
    SweepVisit visitForSweep();
    // A free slot idle for at least its time-out + 1 seconds (the defence counter).
    bool idleFreeSlot();

    // Room-making: the connection's rank as a candidate (0: none; lower goes
    // first) and, among one rank, the order of its phase's start.
    struct RoomCandidate {
        int rank = 0;
        int64_t stamp = 0;
        uint32_t serial = 0;
    };
    RoomCandidate roomCandidate();
    // Marks the connection chosen when it is still the same candidate and
    // has no unread request; it takes no new phase from then on.
    bool chooseForRoom(const RoomCandidate& seen);

private:
    friend class IoThreads;
    friend class Handover;

    // --- Owner only (each checks) ------------------------------------
    void checkOwner() const;
    // The hand-over: every field starts fresh for the connection `serial`
    // on descriptor fd.
    void begin(int fd, const Text& peerAddress, int peerPort, int timeout, uint32_t serial);
    // Puts the socket into the epoll set (with writability when a send
    // from onAccept had to queue); false when it could not.
    bool watch();
    // After the hand-over's hold ended with something waiting: raises it
    // again (any thread; nothing when `serial` is no longer live).
    void rewatch(uint32_t serial);
    bool closeOnOwner(int handle);
    void runTasks();
    // Writes what is queued; false when the connection failed. `drained`:
    // the queue became empty after a send had to queue (onDrain is due).
    bool writeQueued(bool& drained);
    // Whether the peer is still owed an answer (a half-closed peer reads on).
    bool answerOwed();
    // Serves one event: claims the connection (or leaves the event to its
    // owner) and works until it has nothing more to do.
    void serve(const EngineEvents& events, SlotPool& pool, uint32_t flags);
    // Ends the connection: no more tasks, the descriptor closed, onClose
    // raised, then the slot goes back to the pool. Nothing when it was
    // released already.
    void release(const EngineEvents& events, SlotPool& pool);
    void timeOut(const EngineEvents& events, int handle);
    void freeReceiveBuffer();
    void dropTasks();

    // Any thread, with outputLock_ held: watches writability.
    bool armWritable();
    // Any thread, with outputLock_ held: the descriptor of the live
    // connection `handle`, or -1.
    int liveDescriptor(int handle);
    // Any thread, with outputLock_ held: drops the queue and shuts the
    // socket down (its owner releases the connection); false.
    bool giveUpOutput(int fd);
    // Any thread, with outputLock_ held: something stays queued; the
    // owner writes it on writability and raises onDrain once it is out.
    bool awaitWritable(int fd);
    // Any thread: bytes went out or came in now.
    void noteActivity();

    IoThreads& io_;
    const int slot_;
    Ownership ownership_;

    LazyLock lock_;
    int connected_ = 0;         // guarded by lock_; 1 from arming until release
    bool socketOpen_ = false;   // guarded by lock_; the descriptor is not closed yet
    int fd_ = -1;               // guarded by lock_; keeps its last value after release
    int handle_ = -1;           // guarded by lock_; what callers know as the socket: the serial
    Text peerAddress_;          // guarded by lock_
    int peerPort_ = 0;          // guarded by lock_
    // Engine clock seconds. Written by the owner and by senders without
    // lock_ (a send marks activity after its write, see noteActivity); the
    // sweep's and room-making's reads may see it a moment late, and the
    // owner checks again before a time-out closes anything.
    std::atomic<int64_t> lastActivity_{0};
    int timeout_ = 0;           // guarded by lock_; seconds
    int userValue_ = 0;         // guarded by lock_
    ConnectionPhase phase_ = ConnectionPhase::Waiting;  // guarded by lock_
    int64_t phaseSince_ = 0;    // guarded by lock_; engine clock seconds when the phase began
    int64_t phaseStamp_ = 0;    // guarded by lock_; steady nanoseconds, to order by it
    bool chosenForRoom_ = false;  // guarded by lock_; its close is posted, it takes no new phase
    bool timeoutPosted_ = false;  // guarded by lock_; the sweep's time-out task has not run yet
    int lastUnsent_ = 0;          // guarded by lock_; unacknowledged bytes at the sweep's last visit

    // Owner only: a close was asked for; the owner releases the connection
    // as soon as the handler or task that asked returns.
    bool closeDue_ = false;
    // Written by the owner, read by setPhase: the peer ended its side while
    // an answer was owed; nothing more is read, and the owner releases the
    // connection once the answer is out.
    std::atomic<bool> peerEnded_{false};
    // Writing failed (a send on any thread shut the socket down): an end of
    // stream then is no half-close, the peer is gone.
    std::atomic<bool> broken_{false};

    std::mutex taskLock_;
    std::vector<std::pair<uint32_t, ConnectionTask>> tasks_;  // guarded by taskLock_
    bool takesTasks_ = false;                                 // guarded by taskLock_
    std::atomic<bool> tasksDue_{false};  // tasks_ is not empty; written under taskLock_

    // Serialises every write on the socket so bytes never interleave;
    // release holds it around close() so no send writes into a descriptor
    // number that went to someone else.
    std::mutex outputLock_;
    OutputQueue output_;       // guarded by outputLock_
    bool registered_ = false;  // guarded by outputLock_; the socket is in the epoll set
    bool writeArmed_ = false;  // guarded by outputLock_; writability is watched (or will be)
    bool drainDue_ = false;    // guarded by outputLock_; a send queued: onDrain once empty
    std::atomic<int64_t> queued_{0};  // output_.size(), written under outputLock_

    // Made with the connection (before any engine thread runs); written only
    // by the owner's reads; freed by stop under lock_ once the I/O threads ended.
    std::unique_ptr<char[]> receiveBuffer_;
    int receiveSize_ = 0;

    // The connection's serial (its handle), set by the hand-over; epoll
    // events and posted tasks carry it, so those of an older connection of
    // this slot are ignored.
    std::atomic<uint32_t> serial_{0};
    std::atomic<int> ioFd_{-1};  // the descriptor the owner reads
};

}  // namespace velmora
