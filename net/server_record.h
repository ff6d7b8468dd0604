#pragma once
// The engine's memory, private to net/: one ServerRecord per server number
// and one ConnectionRecord per slot. Lock order: a slot's lock before its
// server's serverLock; a slot's outputLock before its lock. No path holds two
// slot locks at once, and no engine lock is held while a handler runs.
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "net/concurrency_gate.h"
#include "net/lock.h"
#include "net/output_queue.h"
#include "net/tcp_server.h"
#include "net/worker_thread.h"
#include "platform/completion_queue.h"
#include "platform/epoll_set.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace velmora {

struct ConnectionRecord {
    LazyLock lock;
    int connected = 0;         // guarded by lock; 1 from arming until release
    bool socketOpen = false;   // guarded by lock; the descriptor is not closed yet
    int socket = -1;           // guarded by lock; the descriptor; keeps its last value after release
    int handle = -1;           // guarded by lock; what callers know as the socket (connectionHandle)
    Text peerAddress;          // guarded by lock
    int peerPort = 0;          // guarded by lock
    int64_t lastActivity = 0;  // guarded by lock; engine clock seconds
    int timeout = 0;           // guarded by lock; seconds
    int userValue = 0;         // guarded by lock
    ConnectionPhase phase = ConnectionPhase::Waiting;  // guarded by lock
    int64_t phaseSince = 0;    // guarded by lock; engine clock seconds when the phase was entered
    int64_t phaseStamp = 0;    // guarded by lock; steady nanoseconds, to order connections by it
    bool evicted = false;      // guarded by lock; shut down to make room, not released yet
    int lastUnsent = 0;        // guarded by lock; the socket's unacknowledged bytes at the sweep's last visit

    // Guards `output`, `registered`, `writeArmed` and `drainDue`, and serialises every
    // write on the socket so bytes never interleave. Release holds it
    // around close() so no send writes into a descriptor number that has
    // been handed to someone else. Taken before `lock`, never after.
    std::mutex outputLock;
    OutputQueue output;
    bool registered = false;  // guarded by outputLock; the socket is in the epoll set
    bool writeArmed = false;  // guarded by outputLock; writability is watched (or will be, once registered)
    bool drainDue = false;    // guarded by outputLock; a send queued: raise onDrain once empty
    // output.size(), readable without outputLock; written under it.
    std::atomic<int64_t> queued{0};

    // The receive buffer: made by start (under serverLock, before any
    // thread runs), freed by stop under lock once the I/O threads ended
    // (readReceived reads it under lock); written only by the
    // I/O thread that owns the slot's receive (ioState BUSY).
    std::unique_ptr<char[]> receiveBuffer;
    int receiveSize = 0;

    // Serving ownership: BUSY while one I/O thread reads, writes and raises
    // the events of the slot; AGAIN (and HANGUP) when another readiness
    // event arrived meanwhile. The owner loops until it can clear BUSY with
    // no AGAIN, so onReceive and onDrain events of a connection never
    // overlap and arrive in order.
    // The listener holds it BUSY from taking the slot until the socket is
    // armed, so no I/O thread reads a connection before its onAccept ran.
    std::atomic<uint32_t> ioState{0};
    // Bumped when the slot is taken; epoll events carry it, so an event of
    // an older connection in this slot is ignored.
    std::atomic<uint32_t> generation{0};
    std::atomic<int> ioSocket{-1};  // the descriptor the I/O threads read
};

inline constexpr uint32_t kIoBusy = 1;
inline constexpr uint32_t kIoAgain = 2;
inline constexpr uint32_t kIoHangUp = 4;  // with AGAIN: the new event reported an end of stream

// What callers know as a connection's socket: the descriptor in the low 20
// bits and the slot's generation above, so that a pair kept from an earlier
// connection never matches a newer one that got the same slot and the same
// descriptor number. A descriptor beyond 20 bits is passed as it is.
inline int connectionHandle(int fd, uint32_t generation) {
    constexpr int kFdBits = 20;
    if (fd < 0 || fd >= (1 << kFdBits)) return fd;
    return static_cast<int>(((generation & 0x7ffu) << kFdBits) | static_cast<uint32_t>(fd));
}

// The epoll interest of a connection: reads always, writability once its
// output had to queue. Edge-triggered: the owner reads and writes until
// the socket has nothing more / takes nothing more.
inline constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
inline constexpr uint32_t kReadWriteEvents = kReadEvents | EPOLLOUT;
// The epoll data of a connection: its generation and slot.
inline uint64_t connectionEventData(uint32_t generation, int slot) {
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(slot);
}

// Events taken by one wait of an I/O thread.
inline constexpr int kEventsPerWait = 64;

// One I/O thread's batch and serving state, shared with the stall monitor.
// The thread claims events one by one from `next`; the monitor may claim
// every unserved one at once (exchange) and hand them to the other
// threads, so events never wait behind a handler that blocks.
struct IoThreadState {
    // Held by the owner thread while it starts a new batch and by the
    // monitor while it copies unserved events out, so `events` is never
    // refilled under the monitor's reading.
    std::mutex batchLock;
    epoll_event events[kEventsPerWait];  // written by the owner's wait; see batchLock
    std::atomic<int> next{0};   // the first unclaimed event
    std::atomic<int> count{0};  // events of the current batch
    // kServing while the thread serves one event; kLent too once the
    // monitor gave the thread's gate token away because it was stuck.
    std::atomic<uint32_t> serving{0};
    std::atomic<uint64_t> eventNumber{0};  // bumped by the owner per event served
};
inline constexpr uint32_t kServing = 1;
inline constexpr uint32_t kLent = 2;

struct ServerRecord {
    LazyLock serverLock;

    // Guarded by serverLock.
    int running = 0;
    std::time_t stopTime = 0;
    StartSettings settings;
    AcceptHandler onAccept;
    CloseHandler onClose;
    ReceiveHandler onReceive;
    TimeoutHandler onTimeout;
    DrainHandler onDrain;  // may be empty
    int idleCount = 0;
    int connectedCount = 0;
    int64_t sweepsDone = 0;  // complete sweeps since start
    std::condition_variable_any sweepEnded;  // notified (under serverLock) after each sweep

    // Made by start and torn down by stop under serverLock; the engine's
    // threads use them between the two without the lock (they are joined
    // before stop tears anything down).
    std::unique_ptr<CompletionQueue> freeSlots;   // free slot numbers
    std::unique_ptr<CompletionQueue> sweepQueue;  // drives the sweep thread
    EpollSet io;                                  // receive readiness of every connection
    // Events an I/O thread took but cannot serve soon (its handler waits in
    // a send) are handed to the other I/O threads through this queue; the
    // eventfd, level-triggered in `io`, is readable while it may hold some.
    std::unique_ptr<CompletionQueue> handoff;
    UniqueFd handoffSignal;
    // Only this many I/O threads wait on `io` and serve at once (one per
    // processor); opened by start, closed with the wake-up of `io`.
    ConcurrencyGate gate;
    // One per I/O thread, made by start before the threads; each thread
    // claims one with ioStatesTaken.
    std::vector<std::unique_ptr<IoThreadState>> ioStates;
    std::atomic<int> ioStatesTaken{0};
    int listenSocket = -1;                        // owned; closed by stop
    std::atomic<bool> stopping{false};           // atomic; set by stop, read by the listeners
    // [slot-1]; rebuilt by start while slotCount is 0, then published by
    // slotCount (release). Kept after stop so accessors answer from the
    // last state.
    std::vector<std::unique_ptr<ConnectionRecord>> connections;
    std::atomic<int> slotCount{0};
    // The thread objects: used only by start and stop (the controlling thread).
    std::vector<std::unique_ptr<WorkerThread>> listenerThreads;
    std::vector<std::unique_ptr<WorkerThread>> ioThreads;
    WorkerThread sweepThread;
    WorkerThread monitorThread;  // the stall monitor
};

// The record of a server number, nullptr outside 1..1000 or before set-up.
ServerRecord* serverRecord(int serverNumber);
// The slot's record, nullptr for a bad number or slot.
ConnectionRecord* connectionRecord(ServerRecord* server, int slot);

// Thread routines; each takes the server number.
void listenerRoutine(int serverNumber);
void ioRoutine(int serverNumber);
void sweepRoutine(int serverNumber);

// Called by the I/O thread serving a connection that keeps it busy for
// long (a flood): the events it took but has not served yet go to the
// other I/O threads.
void handOffPendingEvents();

// Watches the I/O threads: one stuck in a single event for a few
// milliseconds has its unserved events handed to the others and its gate
// token lent out until it finishes. Ends when freeSlots closes.
void monitorRoutine(int serverNumber);
// Moves the unserved events of `state`'s batch into the handoff queue;
// true when there were any.
bool handOffBatch(ServerRecord& server, IoThreadState& state);

// Watches writability of a connection whose output had to queue (the
// caller holds its outputLock); false when the epoll set refused. Before
// the listener registered the socket it only notes the wish.
bool armWritable(ServerRecord& server, ConnectionRecord& conn, int slot);

// Shuts down a connection to make room for a waiting client: the one that
// has waited longest between requests, else the one whose request has been
// arriving longest; never one that responds or has output queued. false
// when none qualifies.
bool evictForRoom(ServerRecord& server);

// The event data that marks the handoff signal in the epoll set.
inline constexpr uint64_t kHandoffData = ~uint64_t{0} - 1;

// Releases a connection: clears connected, closes the descriptor, returns
// the slot to the pool and raises onClose (if given). Does nothing when the
// slot's descriptor is already closed.
void releaseConnection(ServerRecord& server, int serverNumber, int slot, const CloseHandler& onClose,
                       int owner);

}  // namespace velmora
