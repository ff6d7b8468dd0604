#pragma once
// The engine's memory, private to net/: one ServerRecord per server number.
// A record holds its run's settings and handlers, the listening socket, its
// slots (SlotPool), its I/O threads (IoThreads) and the sweep's queue. Lock
// order: a connection's locks before serverLock; no engine lock is held
// while a handler runs.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <vector>

#include "net/connection.h"
#include "net/io_threads.h"
#include "net/lock.h"
#include "net/slot_pool.h"
#include "net/tcp_server.h"
#include "net/worker_thread.h"
#include "platform/completion_queue.h"

namespace velmora {

struct ServerRecord {
    LazyLock serverLock;

    // Guarded by serverLock.
    int running = 0;
    std::time_t stopTime = 0;
    StartSettings settings;
    EngineEvents events;  // the handlers of the run; each engine thread copies them at its start
    int idleCount = 0;
    int connectedCount = 0;
    int64_t sweepsDone = 0;                  // complete sweeps since start
    std::condition_variable_any sweepEnded;  // notified (under serverLock) after each sweep

    // Made by start and torn down by stop under serverLock; the engine's
    // threads use them between the two without the lock (they are joined
    // before stop tears anything down).
    std::unique_ptr<CompletionQueue> sweepQueue;  // drives the sweep thread
    int listenSocket = -1;                        // owned; closed by stop
    std::atomic<bool> stopping{false};            // set by stop, read by the listeners
    // The serial of the last connection taken; kept across runs, so that a
    // pair from an earlier run never names a connection of a later one.
    std::atomic<uint32_t> lastSerial{0};

    IoThreads io;
    // Rebuilt by start before any thread runs; kept after stop so the
    // accessors answer from the last state.
    SlotPool slots;

    // The thread objects: used only by start and stop (the controlling thread).
    std::vector<std::unique_ptr<WorkerThread>> listenerThreads;
    std::vector<std::unique_ptr<WorkerThread>> ioThreads;
    WorkerThread sweepThread;
    WorkerThread monitorThread;  // the stall monitor
};

// The record of a server number, nullptr outside 1..1000 or before set-up.
ServerRecord* serverRecord(int serverNumber);
// The slot's connection, nullptr for a bad number or slot.
inline Connection* connectionOf(int serverNumber, int slot) {
    ServerRecord* server = serverRecord(serverNumber);
    return server ? server->slots.at(slot) : nullptr;
}

// Thread routines; each takes the server number.
void listenerRoutine(int serverNumber);
void ioRoutine(int serverNumber);
void monitorRoutine(int serverNumber);
void sweepRoutine(int serverNumber);

// The engine threads mark themselves, so stop and start called from a
// handler can tell their own server's threads.
void markEngineThread(int serverNumber);
int engineThreadServer();

}  // namespace velmora
