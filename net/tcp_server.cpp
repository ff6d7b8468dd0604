// TcpServer: start and the staged stop; every per-connection operation is
// a thin front over the slot's Connection.
#include "net/tcp_server.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "net/engine_clock.h"
#include "net/engine_probe.h"
#include "net/handover.h"
#include "net/owner_query.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

void pause(milliseconds length) { std::this_thread::sleep_for(length); }

// Waits for a thread of the engine to end. From inside that very thread (a
// handler that stops its own server) the thread is let go instead.
void finish(WorkerThread& thread) {
    if (!thread.join()) thread.closeHandle();
}

// Whether any connection still holds its socket.
bool anyConnectionOpen(ServerRecord& server) {
    const int slots = server.slots.count();
    for (int slot = 1; slot <= slots; ++slot) {
        if (server.slots.at(slot)->liveSerial() != 0) return true;
    }
    return false;
}

void closeIo(ServerRecord& server) {
    std::lock_guard<LazyLock> hold(server.serverLock);
    server.io.close();
}

void closeListener(ServerRecord& server) {
    std::lock_guard<LazyLock> hold(server.serverLock);
    if (server.listenSocket >= 0) ::close(server.listenSocket);
    server.listenSocket = -1;
}

// Everything after the threads were told to end: waits for them, closes
// what is left and frees the receive buffers. Runs without serverLock so
// that handlers finishing meanwhile can still use the engine.
void joinAndRelease(ServerRecord& server) {
    finish(server.monitorThread);
    for (auto& t : server.listenerThreads) finish(*t);
    for (auto& t : server.ioThreads) finish(*t);
    server.io.takePosts(false);
    Handover::releaseAll(server.slots, {});
    closeListener(server);
    closeIo(server);
}

// Tells listener and I/O threads to end (the caller holds serverLock).
void signalStop(ServerRecord& server) {
    server.stopping.store(true, std::memory_order_release);
    server.slots.close();
    server.io.endMonitor();
    server.io.wakeAll();
    if (server.listenSocket >= 0) shutdownSocket(server.listenSocket);
}

// Undoes a start that failed half-way; the record is left not running.
void abandonStart(ServerRecord& server, std::unique_lock<LazyLock>& hold) {
    signalStop(server);
    hold.unlock();
    joinAndRelease(server);
    hold.lock();
    if (server.sweepQueue) server.sweepQueue->close();
    server.running = 0;
}

}  // namespace

void ioRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    EngineEvents events;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        events = server->events;
    }
    server->io.run(events, server->slots);
}

void monitorRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    server->io.monitor();
}

int TcpServer::start(int serverNumber, AcceptHandler onAccept, CloseHandler onClose,
                     ReceiveHandler onReceive, TimeoutHandler onTimeout, Text& listenAddress, int port,
                     int acceptCount, int listenerCount, int ioThreadCount, int connectionLimit,
                     int eventTag, int defaultTimeout, int defenceValue, int checkInterval) {
    // From a handler of the server it would stop, a start would have to
    // wait for its own thread, and would free what that handler uses.
    const int caller = engineThreadServer();
    if (caller != 0 && (caller == serverNumber || caller == serverNumber_)) return 0;
    stop();
    // A record that some other object started is stopped as well, so that
    // two runs never share one record.
    if (serverNumber != serverNumber_ && serverStatus(serverNumber).running) {
        TcpServer other(serverNumber);
        other.setEventPump(eventPump_);
        other.stop();
    }
    pause(milliseconds(100));
    if (!onAccept || !onClose || !onReceive || !onTimeout) return 0;

    StartSettings s = clampStartSettings({listenAddress, port, acceptCount, listenerCount, ioThreadCount,
                                          connectionLimit, eventTag, defaultTimeout, defenceValue,
                                          checkInterval});
    if (s.listenAddress.empty()) s.listenAddress = "0.0.0.0";
    s.listenAddress = resolveIPv4(s.listenAddress);
    if (s.listenAddress.empty()) s.listenAddress = "0.0.0.0";
    listenAddress = s.listenAddress;

    serverNumber_ = serverNumber;
    if (serverNumber < 1) return 0;
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return 0;  // beyond the table, or the engine is not set up

    auto sweepQueue = std::make_unique<CompletionQueue>();
    std::unique_lock<LazyLock> hold(server->serverLock);
    pause(milliseconds(100));
    UniqueFd listener = createListeningSocket(s.listenAddress, s.port);
    if (!listener.valid()) return 0;
    if (!server->io.open(s.ioThreadCount, processorTokens())) return 0;

    server->settings = s;
    server->events = EngineEvents{std::move(onAccept), std::move(onReceive), std::move(onClose), drainHandler_,
                                  std::move(onTimeout), s.eventTag};
    server->sweepQueue = std::move(sweepQueue);
    server->listenSocket = listener.release();
    server->stopping.store(false, std::memory_order_release);
    server->running = 1;
    server->sweepsDone = 0;

    // A fresh slot table, each slot with its own receive buffer.
    if (!server->slots.rebuild(server->io, serverNumber, s.connectionLimit, receiveBufferSizeFor(s.connectionLimit),
                               s.defaultTimeout)) {
        abandonStart(*server, hold);
        return 0;
    }
    server->io.takePosts(true);

    auto startThreads = [&](std::vector<std::unique_ptr<WorkerThread>>& threads, int count,
                            void (*routine)(int)) {
        threads.clear();
        for (int i = 1; i <= count; ++i) {
            auto t = std::make_unique<WorkerThread>();
            t->setTag(serverNumber);
            t->setIndex(i);
            const bool started = t->start(routine, serverNumber, 0) != 0;
            threads.push_back(std::move(t));
            if (!started) return false;
        }
        return true;
    };
    if (!startThreads(server->ioThreads, s.ioThreadCount, ioRoutine) ||
        !startThreads(server->listenerThreads, s.listenerCount, listenerRoutine) ||
        server->monitorThread.start(monitorRoutine, serverNumber, 0) == 0) {
        abandonStart(*server, hold);
        return 0;
    }
    CompletionQueue* sweepQueueRef = server->sweepQueue.get();
    hold.unlock();

    server->sweepThread.start(sweepRoutine, serverNumber, 0);
    sweepQueueRef->post({0, 0, nullptr});  // the first sweep
    pause(milliseconds(100));
    return 1;
}

int TcpServer::stop() {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server) return 0;
    // A handler of this server cannot wait for its own thread to end.
    if (engineThreadServer() == serverNumber_) return 0;
    // Between phases the window may process its events.
    auto between = [this](bool sleep) {
        if (eventPump_) eventPump_();
        if (sleep) pause(milliseconds(100));
    };
    EngineEvents events;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        if (!server->running) return 0;
        // No new connection gets a slot, and the stall monitor ends.
        server->stopping.store(true, std::memory_order_release);
        server->slots.close();
        server->io.endMonitor();
        events = server->events;
    }
    between(true);
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        shutdownSocket(server->listenSocket);  // the listener threads end
    }
    between(true);
    // Every connection is closed by its owner, which releases it and raises
    // onClose, so what the layer above keeps for it (a file, a buffer) is
    // freed. A handler still running may wait for the window: pump
    // meanwhile. A connection a listener is just taking is released by the
    // listener itself.
    const int slots = server->slots.count();
    for (int slot = 1; slot <= slots; ++slot) {
        Connection& conn = *server->slots.at(slot);
        if (const uint32_t serial = conn.liveSerial(); serial != 0) {
            server->io.withPermit(
                [&](const PostPermit& permit) { return conn.close(static_cast<int>(serial), &permit); });
        }
    }
    while (anyConnectionOpen(*server)) {
        between(false);
        pause(milliseconds(5));
    }
    between(true);
    finish(server->monitorThread);
    for (auto& t : server->listenerThreads) finish(*t);
    between(false);
    // The I/O threads end; a handler still running may wait for the window.
    server->io.takePosts(false);
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        server->io.wakeAll();
    }
    for (auto& t : server->ioThreads) {
        while (!t->waitEndedFor(milliseconds(50))) between(false);
        finish(*t);
    }
    between(true);
    closeListener(*server);
    between(true);
    // Whatever is left belongs to this thread now.
    Handover::releaseAll(server->slots, events);
    closeIo(*server);
    between(true);
    CompletionQueue* sweepQueue;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        server->running = 0;
        server->stopTime = std::time(nullptr);
        sweepQueue = server->sweepQueue.get();
    }
    // The sweep ends at its next packet or pause.
    if (sweepQueue) sweepQueue->close();
    finish(server->sweepThread);
    pause(milliseconds(500));
    return 1;
}

// The front: each operation finds the slot's connection and asks it.

int TcpServer::send(int slot, int socket, const Bytes& data) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->send(socket, data.data(), data.size(), nullptr, 0) ? 1 : 0;
}

int TcpServer::sendShared(int slot, int socket, SharedBytes bytes, size_t offset, size_t length) {
    if (!bytes || offset > bytes->size() || length > bytes->size() - offset) return 0;
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->send(socket, bytes->data() + offset, length, &bytes, offset) ? 1 : 0;
}

int TcpServer::sendFromFile(int slot, int socket, const Bytes& head, SharedFile file, int64_t offset, size_t length) {
    if (offset < 0 || (length > 0 && !file)) return 0;
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->sendFromFile(socket, head.data(), head.size(), file, offset, length) ? 1 : 0;
}

int64_t TcpServer::queuedOutput(int slot) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn ? conn->queuedOutput() : 0;
}

int TcpServer::setConnectionPhase(int slot, int socket, ConnectionPhase phase) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->setPhase(socket, phase) ? 1 : 0;
}

Bytes TcpServer::readReceived(int slot, int socket, int length) {
    const std::string_view view = receivedView(slot, socket, length);
    return Bytes(view.data(), view.size());
}

std::string_view TcpServer::receivedView(int slot, int socket, int length) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn ? conn->received(socket, length) : std::string_view();
}

int TcpServer::closeConnection(int slot, int socket) {
    ServerRecord* server = serverRecord(serverNumber_);
    Connection* conn = server ? server->slots.at(slot) : nullptr;
    if (!conn || socket <= 0) return 0;
    if (conn->ownedByCaller()) return conn->close(socket, nullptr) ? 1 : 0;
    return server->io.withPermit([&](const PostPermit& permit) { return conn->close(socket, &permit); }) ? 1 : 0;
}

int TcpServer::post(int slot, int socket, ConnectionTask task) {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server || slot < 1 || socket <= 0) return 0;
    return server->io.withPermit([&](const PostPermit& permit) {
               Connection* conn = server->slots.at(slot);
               return conn && conn->post(static_cast<uint32_t>(socket), std::move(task), permit);
           })
               ? 1
               : 0;
}

int TcpServer::listeningSocket() {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server) return 0;
    std::lock_guard<LazyLock> hold(server->serverLock);
    return server->listenSocket < 0 ? 0 : server->listenSocket;
}

int64_t TcpServer::lastActivityTime(int slot, int socket) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn ? conn->lastActivityTime(socket) : 0;
}

int TcpServer::touch(int slot, int socket) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->touch(socket) ? 1 : 0;
}

int TcpServer::setConnectionTimeout(int slot, int socket, int seconds) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->setTimeout(socket, seconds) ? 1 : 0;
}

int TcpServer::remainingTime(int slot, int socket) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn ? conn->remainingTime(socket) : 0;
}

void TcpServer::peerInfo(int slot, Text& address, int& port, int& socket) {
    if (Connection* conn = connectionOf(serverNumber_, slot)) conn->peer(address, port, socket);
}

int TcpServer::setUserValue(int slot, int socket, int value) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn && conn->setUserValue(socket, value) ? 1 : 0;
}

int TcpServer::getUserValue(int slot, int socket) {
    Connection* conn = connectionOf(serverNumber_, slot);
    return conn ? conn->userValue(socket) : 0;
}

int TcpServer::setDefaultTimeout(int seconds) {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server) return 0;
    std::lock_guard<LazyLock> hold(server->serverLock);
    server->settings.defaultTimeout = seconds < 1 ? 1 : seconds;
    return 1;
}

int TcpServer::idleSlotCount() {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server) return 0;
    std::lock_guard<LazyLock> hold(server->serverLock);
    return server->idleCount;
}

int TcpServer::connectedSlotCount() {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server) return 0;
    std::lock_guard<LazyLock> hold(server->serverLock);
    return server->connectedCount;
}

int send(int serverNumber, int slot, int socket, const Bytes& data) {
    return TcpServer(serverNumber).send(slot, socket, data);
}

int sendShared(int serverNumber, int slot, int socket, SharedBytes bytes, size_t offset, size_t length) {
    return TcpServer(serverNumber).sendShared(slot, socket, std::move(bytes), offset, length);
}

int sendFromFile(int serverNumber, int slot, int socket, const Bytes& head, SharedFile file, int64_t offset,
                 size_t length) {
    return TcpServer(serverNumber).sendFromFile(slot, socket, head, std::move(file), offset, length);
}

int64_t queuedOutput(int serverNumber, int slot) { return TcpServer(serverNumber).queuedOutput(slot); }

int setConnectionPhase(int serverNumber, int slot, int socket, ConnectionPhase phase) {
    return TcpServer(serverNumber).setConnectionPhase(slot, socket, phase);
}

Bytes readReceived(int serverNumber, int slot, int socket, int length) {
    return TcpServer(serverNumber).readReceived(slot, socket, length);
}

std::string_view receivedView(int serverNumber, int slot, int socket, int length) {
    return TcpServer(serverNumber).receivedView(slot, socket, length);
}

void peerInfo(int serverNumber, int slot, Text& address, int& port, int& socket) {
    TcpServer(serverNumber).peerInfo(slot, address, port, socket);
}

int setConnectionTimeout(int serverNumber, int slot, int socket, int seconds) {
    return TcpServer(serverNumber).setConnectionTimeout(slot, socket, seconds);
}

int closeConnection(int serverNumber, int slot, int socket) {
    return TcpServer(serverNumber).closeConnection(slot, socket);
}

int post(int serverNumber, int slot, int socket, ConnectionTask task) {
    return TcpServer(serverNumber).post(slot, socket, std::move(task));
}

bool runsOnOwner(int serverNumber, int slot) {
    Connection* conn = connectionOf(serverNumber, slot);
    return conn && conn->ownedByCaller();
}

int64_t completedSweeps(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return 0;
    std::lock_guard<LazyLock> hold(server->serverLock);
    return server->sweepsDone;
}

bool waitForCompletedSweeps(int serverNumber, int64_t count, std::chrono::milliseconds limit) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return false;
    std::unique_lock<LazyLock> hold(server->serverLock);
    return server->sweepEnded.wait_for(hold, limit, [&] { return server->sweepsDone >= count; });
}

}  // namespace velmora
