#pragma once
// The engine's memory, private to net/: one ServerRecord per server number
// and one ConnectionRecord per slot. Lock order: a slot's lock before its
// server's serverLock; a slot's sendLock before its lock. No path holds two
// slot locks at once, and no engine lock is held while a handler runs.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "net/concurrency_gate.h"
#include "net/lock.h"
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
    int socket = -1;           // guarded by lock; keeps its last value after release
    Text peerAddress;          // guarded by lock
    int peerPort = 0;          // guarded by lock
    int64_t lastActivity = 0;  // guarded by lock; engine clock seconds
    int timeout = 0;           // guarded by lock; seconds
    int userValue = 0;         // guarded by lock
    int bytesInFlight = 0;     // guarded by lock

    // Serialises the senders of this connection so their bytes never
    // interleave; release holds it around close() so no send writes into a
    // descriptor number that has been handed to someone else.
    std::mutex sendLock;

    // The receive buffer: made by start (under serverLock, before any
    // thread runs), freed by stop under lock once the I/O threads ended
    // (readReceived reads it under lock); written only by the
    // I/O thread that owns the slot's receive (ioState BUSY).
    std::unique_ptr<char[]> receiveBuffer;
    int receiveSize = 0;

    // Receive ownership: BUSY while one I/O thread reads and handles the
    // slot; AGAIN (and HANGUP) when another readiness event arrived meanwhile. The owner
    // loops until it can clear BUSY with no AGAIN, so onReceive events of a
    // connection never overlap and arrive in order.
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
};

// The record of a server number, nullptr outside 1..1000 or before set-up.
ServerRecord* serverRecord(int serverNumber);
// The slot's record, nullptr for a bad number or slot.
ConnectionRecord* connectionRecord(ServerRecord* server, int slot);

// Thread routines; each takes the server number.
void listenerRoutine(int serverNumber);
void ioRoutine(int serverNumber);
void sweepRoutine(int serverNumber);

// Called by a send that must wait for the peer: when the calling thread is
// an I/O thread, the events it took but has not served yet go to the other
// I/O threads, so a slow peer holds up only its own connection.
void handOffPendingEvents();

// Around a wait of the calling I/O thread inside a handler (a send that
// waits for the peer or for another send of its connection): the first
// hands the unserved events off and lends the thread's gate token to a
// parked I/O thread, the second takes a token back. Both do nothing on
// other threads.
void beforeBlocking();
void afterBlocking();

// The event data that marks the handoff signal in the epoll set.
inline constexpr uint64_t kHandoffData = ~uint64_t{0} - 1;

// Releases a connection: clears connected, closes the descriptor, returns
// the slot to the pool and raises onClose (if given). Does nothing when the
// slot's descriptor is already closed.
void releaseConnection(ServerRecord& server, int serverNumber, int slot, const CloseHandler& onClose,
                       int owner);

}  // namespace velmora
