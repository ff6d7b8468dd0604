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

// A task posted to a connection, with the serial of the connection it was
// meant for.
struct PostedTask {
    uint32_t serial = 0;
    ConnectionTask task;
};

struct ConnectionRecord {
    LazyLock lock;
    int connected = 0;         // guarded by lock; 1 from arming until release
    bool socketOpen = false;   // guarded by lock; the descriptor is not closed yet
    int socket = -1;           // guarded by lock; the descriptor; keeps its last value after release
    int handle = -1;           // guarded by lock; what callers know as the socket: the serial
    Text peerAddress;          // guarded by lock
    int peerPort = 0;          // guarded by lock
    int64_t lastActivity = 0;  // guarded by lock; engine clock seconds
    int timeout = 0;           // guarded by lock; seconds
    int userValue = 0;         // guarded by lock
    ConnectionPhase phase = ConnectionPhase::Waiting;  // guarded by lock
    int64_t phaseSince = 0;    // guarded by lock; engine clock seconds when the phase was entered
    int64_t phaseStamp = 0;    // guarded by lock; steady nanoseconds, to order connections by it
    // guarded by lock; chosen to make room: its close is posted, and it
    // takes no new phase (a request read meanwhile is not answered).
    bool evicted = false;
    bool timeoutPosted = false;  // guarded by lock; the sweep's time-out task has not run yet
    int lastUnsent = 0;        // guarded by lock; the socket's unacknowledged bytes at the sweep's last visit
    // Written only by the owner: a close was asked for; the owner releases
    // the connection as soon as the handler or task that asked returns.
    bool closeDue = false;
    // Written by the owner, read by setConnectionPhase on any thread: the
    // peer ended its side (a half-close) while an answer was still owed;
    // nothing more is read, and the owner releases the connection once the
    // answer is out.
    std::atomic<bool> peerEnded{false};
    // The engine shut the socket down because writing failed (a send on any
    // thread): an end of stream then is no half-close, the peer is gone.
    std::atomic<bool> broken{false};

    // Tasks other threads posted for the owner to run (post()).
    std::mutex taskLock;
    std::vector<PostedTask> tasks;  // guarded by taskLock
    bool takesTasks = false;        // guarded by taskLock; from taking the slot until release
    std::atomic<bool> tasksDue{false};  // tasks is not empty; written under taskLock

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

    // Ownership: BUSY while one thread reads, writes, runs the posted tasks
    // and raises the events of the slot; AGAIN (and HANGUP) when another
    // readiness event or a task arrived meanwhile. The owner loops until it
    // can clear BUSY with no AGAIN, so the events and tasks of a connection
    // never overlap and keep their order.
    // The listener holds it BUSY from taking the slot until the socket is
    // armed (it is the owner while onAccept runs), and a released slot
    // stays BUSY until it is taken again.
    std::atomic<uint32_t> ioState{0};
    // The connection's serial (its handle), set when the slot is taken;
    // epoll events and posted tasks carry it, so those of an older
    // connection in this slot are ignored.
    std::atomic<uint32_t> serial{0};
    std::atomic<int> ioSocket{-1};  // the descriptor the I/O threads read
};

inline constexpr uint32_t kIoBusy = 1;
inline constexpr uint32_t kIoAgain = 2;
inline constexpr uint32_t kIoHangUp = 4;  // with AGAIN: the new event reported an end of stream

// Serials of a server's connections run 1..2^31-1 and then start over, so
// a (slot, socket) pair names one connection for 2^31 connections of the
// server, whichever slots they took. The descriptor stays inside the slot.
inline constexpr uint32_t kLastSerial = 0x7fffffffu;

// The epoll interest of a connection: reads always, writability once its
// output had to queue. Edge-triggered: the owner reads and writes until
// the socket has nothing more / takes nothing more.
inline constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
inline constexpr uint32_t kReadWriteEvents = kReadEvents | EPOLLOUT;
// The epoll data of a connection: its serial and slot.
inline uint64_t connectionEventData(uint32_t serial, int slot) {
    return (uint64_t{serial} << 32) | static_cast<uint32_t>(slot);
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
// busyThreads: the count of serving I/O threads in the low bits, and two marks.
inline constexpr uint32_t kMonitorEnd = 1u << 30;     // stop began: the monitor ends
inline constexpr uint32_t kMonitorParked = 1u << 29;  // the monitor waits for a thread to serve
inline constexpr uint32_t kBusyCount = kMonitorParked - 1;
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
    // Posting from threads that are not a connection's owner: start opens
    // it once the slots and queues exist, stop closes it once the I/O
    // threads ended, so a post never meets a table or queue being rebuilt.
    std::mutex postLock;
    bool takesPosts = false;  // guarded by postLock
    // The serial of the last connection taken; kept across runs, so that a
    // pair from an earlier run never names a connection of a later one.
    std::atomic<uint32_t> lastSerial{0};
    // I/O threads serving events, plus kMonitorEnd once stop began and
    // kMonitorParked while the stall monitor waits for a thread to serve.
    std::atomic<uint32_t> busyThreads{0};
    // Accepted clients waiting for a slot; while any waits, a newly
    // accepted client makes its own room instead of taking a slot that
    // another's eviction freed.
    std::atomic<int> waitingNewcomers{0};
    // Connections closed to make room whose slots have not come back yet;
    // while they cover every waiting client, none closes another.
    std::atomic<int> roomUnderWay{0};
    // Releases under way that no client made room for: their slots are
    // about to come back, so a client waits a moment for one of them
    // before it closes a connection.
    std::atomic<int> unclaimedReleases{0};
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

// Closes a connection to make room for one waiting client: the one that
// has waited longest between requests, else the one whose request has been
// arriving longest; never one that responds, whose owner is serving it, or
// that has output queued or a request waiting to be read. Marks it (it
// takes no new phase) and posts its close to its owner; `chosen` receives
// which. A connection that only connected and sent nothing is Waiting
// since its accept, like any idle one. false when none qualifies.
struct EvictedConnection {
    int slot = 0;
    uint32_t serial = 0;
};
bool evictForRoom(ServerRecord& server, EvictedConnection* chosen = nullptr);
// Whether that connection still holds its slot.
bool connectionLives(ServerRecord& server, const EvictedConnection& which);

// Ownership of a connection (see the top of tcp_server.h).
//
// Posts task to the connection (slot, serial) for its owner to run; false,
// dropping the task, when the serial is not the slot's live connection or
// the server takes no posts.
bool postTask(ServerRecord& server, int slot, uint32_t serial, ConnectionTask task);
// Makes the owner look at the slot once more: marks a busy slot, or hands
// an event for it to the I/O threads (flags 0: tasks only).
void kickOwner(ServerRecord& server, ConnectionRecord& conn, int slot, uint32_t serial);
// Runs the tasks posted to the slot; the caller owns it.
void runPostedTasks(ConnectionRecord& conn, int slot);
// Whether the calling thread owns `slot` of `server` right now.
bool ownsSlot(const ServerRecord* server, int slot);
// Marks the calling thread as the slot's owner for its lifetime.
class OwnerScope {
public:
    OwnerScope(const ServerRecord* server, int slot);
    ~OwnerScope();
    OwnerScope(const OwnerScope&) = delete;
    OwnerScope& operator=(const OwnerScope&) = delete;

private:
    const ServerRecord* server_;
    int slot_;
};
// On the owner: asks for the connection's release once the running
// handler or task returns, and shuts the socket down so that senders on
// other threads stop at once. false when (slot, socket) is not live.
bool closeOnOwner(ConnectionRecord& conn, int socket);

// The engine threads mark themselves, so stop and start called from a
// handler can tell their own server's threads.
void markEngineThread(int serverNumber);
int engineThreadServer();

// Queues an event (epoll data and flags) for the I/O threads: the next one
// to look at the handoff signal dispatches it.
void handOffEvent(ServerRecord& server, uint64_t data, uint32_t flags);

// The event data that marks the handoff signal in the epoll set.
inline constexpr uint64_t kHandoffData = ~uint64_t{0} - 1;

// On the owner: releases a connection. Clears connected, drops its posted
// tasks, closes the descriptor, raises onClose (if given), then returns the
// slot to the pool, so the slot's next connection starts only after the
// close of this one was handled. Does nothing when the slot's descriptor is
// already closed.
void releaseConnection(ServerRecord& server, int serverNumber, int slot, const CloseHandler& onClose,
                       int eventTag);

}  // namespace velmora
