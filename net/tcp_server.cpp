// TcpServer: start and the staged stop, send, readReceived, closeConnection
// and the per-connection accessors.
#include "net/tcp_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

#include "net/engine_clock.h"
#include "net/engine_probe.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

using std::chrono::milliseconds;

void pause(milliseconds length) { std::this_thread::sleep_for(length); }

ConnectionRecord* slotOf(int serverNumber, int slot) {
    return connectionRecord(serverRecord(serverNumber), slot);
}

// Waits for a thread of the engine to end. From inside that very thread (a
// handler that stops its own server) the thread is let go instead.
void finish(WorkerThread& thread) {
    if (!thread.join()) thread.closeHandle();
}

// Once the I/O threads ended, the stopping thread owns every connection:
// it releases those still open (raising onClose, so that what the layer
// above keeps for them is freed) and frees every slot's receive buffer.
void releaseSlots(ServerRecord& server, int serverNumber, const CloseHandler& onClose, int eventTag) {
    const int slots = server.slotCount.load(std::memory_order_acquire);
    for (int slot = 1; slot <= slots; ++slot) {
        {
            const OwnerScope owning(&server, slot);
            releaseConnection(server, serverNumber, slot, onClose, eventTag);
        }
        ConnectionRecord& conn = *server.connections[static_cast<size_t>(slot - 1)];
        {
            std::lock_guard<std::mutex> hold(conn.taskLock);
            conn.takesTasks = false;
            conn.tasks.clear();
            conn.tasksDue.store(false, std::memory_order_relaxed);
        }
        std::lock_guard<LazyLock> hold(conn.lock);
        conn.receiveBuffer.reset();
        conn.receiveSize = 0;
    }
}

// No more posts: a poster holding the lock finishes first.
void endPosts(ServerRecord& server) {
    std::lock_guard<std::mutex> hold(server.postLock);
    server.takesPosts = false;
}

// Whether any connection still holds its socket.
bool anyConnectionOpen(ServerRecord& server) {
    const int slots = server.slotCount.load(std::memory_order_acquire);
    for (int i = 0; i < slots; ++i) {
        ConnectionRecord& conn = *server.connections[static_cast<size_t>(i)];
        std::lock_guard<LazyLock> hold(conn.lock);
        if (conn.socketOpen) return true;
    }
    return false;
}

void closeIo(ServerRecord& server) {
    std::lock_guard<LazyLock> hold(server.serverLock);
    server.io.close();
    server.handoffSignal.reset();
}

void closeListener(ServerRecord& server) {
    std::lock_guard<LazyLock> hold(server.serverLock);
    if (server.listenSocket >= 0) ::close(server.listenSocket);
    server.listenSocket = -1;
}

// Everything after the threads were told to end: waits for them, closes
// what is left and frees the receive buffers. Runs without serverLock so
// that handlers finishing meanwhile can still use the engine.
void joinAndRelease(ServerRecord& server, int serverNumber) {
    finish(server.monitorThread);
    for (auto& t : server.listenerThreads) finish(*t);
    for (auto& t : server.ioThreads) finish(*t);
    endPosts(server);
    releaseSlots(server, serverNumber, {}, 0);
    closeListener(server);
    closeIo(server);
}

// Tells listener and I/O threads to end (the caller holds serverLock).
void signalStop(ServerRecord& server) {
    server.stopping.store(true, std::memory_order_release);
    if (server.freeSlots) server.freeSlots->close();
    if (server.io.isOpen()) server.io.wakeAll();
    server.gate.close();
    server.busyThreads.fetch_or(kMonitorEnd, std::memory_order_acq_rel);
    server.busyThreads.notify_all();
    if (server.listenSocket >= 0) shutdownSocket(server.listenSocket);
}

// Undoes a start that failed half-way; the record is left not running.
void abandonStart(ServerRecord& server, int serverNumber, std::unique_lock<LazyLock>& hold) {
    signalStop(server);
    hold.unlock();
    joinAndRelease(server, serverNumber);
    hold.lock();
    if (server.sweepQueue) server.sweepQueue->close();
    server.running = 0;
}

}  // namespace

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

    auto freeSlots = std::make_unique<CompletionQueue>();
    auto sweepQueue = std::make_unique<CompletionQueue>();
    std::unique_lock<LazyLock> hold(server->serverLock);
    pause(milliseconds(100));
    UniqueFd listener = createListeningSocket(s.listenAddress, s.port);
    if (!listener.valid()) return 0;
    if (!server->io.open()) return 0;
    server->handoff = std::make_unique<CompletionQueue>();
    server->handoffSignal.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!server->handoffSignal.valid() || !server->io.add(server->handoffSignal.get(), EPOLLIN, kHandoffData)) {
        server->io.close();
        server->handoffSignal.reset();
        return 0;
    }

    server->settings = s;
    server->onAccept = std::move(onAccept);
    server->onClose = std::move(onClose);
    server->onReceive = std::move(onReceive);
    server->onTimeout = std::move(onTimeout);
    server->onDrain = drainHandler_;
    server->freeSlots = std::move(freeSlots);
    server->sweepQueue = std::move(sweepQueue);
    server->listenSocket = listener.release();
    server->stopping.store(false, std::memory_order_release);
    server->gate.open(processorTokens());
    server->busyThreads.store(0, std::memory_order_release);
    server->waitingNewcomers.store(0, std::memory_order_release);
    server->roomUnderWay.store(0, std::memory_order_release);
    server->running = 1;
    server->sweepsDone = 0;

    // A fresh connection table, each slot with its own receive buffer.
    server->slotCount.store(0, std::memory_order_release);
    server->connections.clear();
    const int bufferSize = receiveBufferSizeFor(s.connectionLimit);
    try {
        server->connections.reserve(static_cast<size_t>(s.connectionLimit));
        for (int slot = 1; slot <= s.connectionLimit; ++slot) {
            auto conn = std::make_unique<ConnectionRecord>();
            conn->receiveBuffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(bufferSize));
            conn->receiveSize = bufferSize;
            conn->timeout = s.defaultTimeout;
            server->connections.push_back(std::move(conn));
            server->freeSlots->post({static_cast<uint32_t>(serverNumber), static_cast<uintptr_t>(slot), nullptr});
        }
    } catch (const std::bad_alloc&) {
        server->slotCount.store(static_cast<int>(server->connections.size()), std::memory_order_release);
        abandonStart(*server, serverNumber, hold);
        return 0;
    }
    server->slotCount.store(s.connectionLimit, std::memory_order_release);
    server->ioStates.clear();
    for (int i = 0; i < s.ioThreadCount; ++i) server->ioStates.push_back(std::make_unique<IoThreadState>());
    server->ioStatesTaken.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> posting(server->postLock);
        server->takesPosts = true;
    }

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
        abandonStart(*server, serverNumber, hold);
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
    CloseHandler onClose;
    int eventTag;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        if (!server->running) return 0;
        // No new connection gets a slot, and the stall monitor ends.
        server->stopping.store(true, std::memory_order_release);
        server->freeSlots->close();
        server->busyThreads.fetch_or(kMonitorEnd, std::memory_order_acq_rel);
        server->busyThreads.notify_all();
        onClose = server->onClose;
        eventTag = server->settings.eventTag;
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
    const int slots = server->slotCount.load(std::memory_order_acquire);
    for (int slot = 1; slot <= slots; ++slot) {
        ConnectionRecord& conn = *server->connections[static_cast<size_t>(slot - 1)];
        uint32_t serial = 0;
        {
            std::lock_guard<LazyLock> hold(conn.lock);
            if (conn.socketOpen) serial = static_cast<uint32_t>(conn.handle);
        }
        if (serial != 0) {
            postTask(*server, slot, serial, [server](int s, int socket) {
                if (ConnectionRecord* c = connectionRecord(server, s)) closeOnOwner(*c, socket);
            });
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
    endPosts(*server);
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        server->io.wakeAll();
        server->gate.close();
    }
    for (auto& t : server->ioThreads) {
        while (!t->waitEndedFor(milliseconds(50))) between(false);
        finish(*t);
    }
    between(true);
    closeListener(*server);
    between(true);
    // Whatever is left belongs to this thread now.
    releaseSlots(*server, serverNumber_, onClose, eventTag);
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

namespace {

// Writes or queues [data, data + length) on the connection; `shared`
// (with `offset` of data in it) is queued by reference instead of a copy.
int sendOn(int serverNumber, int slot, int socket, const char* data, size_t length,
           const SharedBytes* shared, size_t offset) {
    if (length == 0 || slot < 1) return 0;
    ServerRecord* server = serverRecord(serverNumber);
    ConnectionRecord* conn = connectionRecord(server, slot);
    if (!conn) return 0;
    std::lock_guard<std::mutex> out(conn->outputLock);
    int fd;
    {
        std::lock_guard<LazyLock> hold(conn->lock);
        // Only the slot's live connection is written: a stale pair carries
        // an older generation in its handle.
        if (!conn->socketOpen || conn->handle != socket) return 0;
        fd = conn->socket;
    }
    size_t done = 0;
    if (conn->output.empty()) {
        const SocketResult r = sendSome(fd, data, length);
        done = static_cast<size_t>(r.bytes);
        if (done > 0) {
            std::lock_guard<LazyLock> hold(conn->lock);
            conn->lastActivity = engineNow();
        }
        if (r.failure == 0) return 1;
        if (r.failure != failure::kIoPending) {
            conn->broken.store(true, std::memory_order_release);
            shutdownSocket(fd);  // the peer is gone; its I/O thread releases it
            return 0;
        }
    }
    if (shared) {
        conn->output.appendShared(*shared, offset + done, length - done);
    } else if (!conn->output.appendCopy(data + done, length - done)) {
        // The peer does not read what it is sent: give up on it.
        conn->output.clear();
        conn->queued.store(0, std::memory_order_release);
        conn->drainDue = false;
        conn->broken.store(true, std::memory_order_release);
        shutdownSocket(fd);
        return 0;
    }
    conn->queued.store(conn->output.size(), std::memory_order_release);
    conn->drainDue = true;
    if (!armWritable(*server, *conn, slot)) {
        conn->broken.store(true, std::memory_order_release);
        shutdownSocket(fd);
        return 0;
    }
    return 1;
}

}  // namespace

int TcpServer::send(int slot, int socket, const Bytes& data) {
    return sendOn(serverNumber_, slot, socket, data.data(), data.size(), nullptr, 0);
}

int TcpServer::sendShared(int slot, int socket, SharedBytes bytes, size_t offset, size_t length) {
    if (!bytes || offset > bytes->size() || length > bytes->size() - offset) return 0;
    return sendOn(serverNumber_, slot, socket, bytes->data() + offset, length, &bytes, offset);
}

int64_t TcpServer::queuedOutput(int slot) {
    ConnectionRecord* conn = slotOf(serverNumber_, slot);
    return conn ? conn->queued.load(std::memory_order_acquire) : 0;
}

int TcpServer::setConnectionPhase(int slot, int socket, ConnectionPhase phase) {
    ServerRecord* server = serverRecord(serverNumber_);
    ConnectionRecord* conn = connectionRecord(server, slot);
    if (!conn) return 0;
    {
        std::lock_guard<LazyLock> hold(conn->lock);
        if (!conn->socketOpen || conn->handle != socket || conn->evicted) return 0;
        // The time counts from entering the phase, not from the last report;
        // but Waiting told again starts the idle time anew (a packet
        // connection's last frame ended).
        if (conn->phase != phase || phase == ConnectionPhase::Waiting) {
            conn->phase = phase;
            conn->phaseSince = engineNow();
            conn->phaseStamp = steadyNanoseconds();
        }
    }
    // A half-closed peer's answer is out: its owner releases it (on the
    // owner that happens once the running handler returns).
    if (phase != ConnectionPhase::Responding && conn->peerEnded.load(std::memory_order_acquire) &&
        !ownsSlot(server, slot))
        kickOwner(*server, *conn, slot, static_cast<uint32_t>(socket));
    return 1;
}

Bytes TcpServer::readReceived(int slot, int socket, int length) {
    if (slot < 1 || length <= 0) return {};
    ConnectionRecord* conn = slotOf(serverNumber_, slot);
    if (!conn) return {};
    std::lock_guard<LazyLock> hold(conn->lock);
    if (!conn->receiveBuffer || length > conn->receiveSize || conn->handle != socket) return {};
    return Bytes(conn->receiveBuffer.get(), static_cast<size_t>(length));
}

std::string_view TcpServer::receivedView(int slot, int socket, int length) {
    if (slot < 1 || length <= 0) return {};
    ConnectionRecord* conn = slotOf(serverNumber_, slot);
    if (!conn) return {};
    // The buffer lives until stop, which waits for the I/O threads first.
    std::lock_guard<LazyLock> hold(conn->lock);
    if (!conn->receiveBuffer || length > conn->receiveSize || conn->handle != socket) return {};
    return std::string_view(conn->receiveBuffer.get(), static_cast<size_t>(length));
}

int TcpServer::closeConnection(int slot, int socket) {
    ServerRecord* server = serverRecord(serverNumber_);
    ConnectionRecord* conn = connectionRecord(server, slot);
    if (!conn || socket <= 0) return 0;
    if (ownsSlot(server, slot)) return closeOnOwner(*conn, socket) ? 1 : 0;
    return postTask(*server, slot, static_cast<uint32_t>(socket), [server](int s, int handle) {
               if (ConnectionRecord* c = connectionRecord(server, s)) closeOnOwner(*c, handle);
           })
               ? 1
               : 0;
}

int TcpServer::post(int slot, int socket, ConnectionTask task) {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server || slot < 1 || socket <= 0) return 0;
    return postTask(*server, slot, static_cast<uint32_t>(socket), std::move(task)) ? 1 : 0;
}

int TcpServer::listeningSocket() {
    ServerRecord* server = serverRecord(serverNumber_);
    if (!server) return 0;
    std::lock_guard<LazyLock> hold(server->serverLock);
    return server->listenSocket < 0 ? 0 : server->listenSocket;
}

namespace {

// The record of the connection (slot, socket), or nullptr when the pair
// names no connection that the slot has held last: a pair kept from an
// ended connection never reaches a later one in the same slot. Writers ask
// for a live one; readers also answer from a released connection's last
// state, until the slot is taken again.
ConnectionRecord* namedConnection(int serverNumber, int slot, int socket) {
    ConnectionRecord* conn = slotOf(serverNumber, slot);
    return conn && socket > 0 ? conn : nullptr;
}

}  // namespace

int64_t TcpServer::lastActivityTime(int slot, int socket) {
    ConnectionRecord* conn = namedConnection(serverNumber_, slot, socket);
    if (!conn) return 0;
    std::lock_guard<LazyLock> hold(conn->lock);
    return conn->handle == socket ? conn->lastActivity : 0;
}

int TcpServer::touch(int slot, int socket) {
    ConnectionRecord* conn = namedConnection(serverNumber_, slot, socket);
    if (!conn) return 0;
    std::lock_guard<LazyLock> hold(conn->lock);
    if (!conn->socketOpen || conn->handle != socket) return 0;
    conn->lastActivity = engineNow();
    return 1;
}

int TcpServer::setConnectionTimeout(int slot, int socket, int seconds) {
    ConnectionRecord* conn = namedConnection(serverNumber_, slot, socket);
    if (!conn) return 0;
    std::lock_guard<LazyLock> hold(conn->lock);
    if (!conn->socketOpen || conn->handle != socket) return 0;
    conn->timeout = seconds < 2 ? 1 : seconds;
    return 1;
}

int TcpServer::remainingTime(int slot, int socket) {
    ConnectionRecord* conn = namedConnection(serverNumber_, slot, socket);
    if (!conn) return 0;
    std::lock_guard<LazyLock> hold(conn->lock);
    if (conn->handle != socket) return 0;
    const int64_t left = int64_t{conn->timeout} - (engineNow() - conn->lastActivity);
    return left > 0 ? static_cast<int>(left) : 0;
}

void TcpServer::peerInfo(int slot, Text& address, int& port, int& socket) {
    ConnectionRecord* conn = slotOf(serverNumber_, slot);
    if (!conn) return;
    std::lock_guard<LazyLock> hold(conn->lock);
    address = conn->peerAddress;
    port = conn->peerPort;
    socket = conn->handle;
}

int TcpServer::setUserValue(int slot, int socket, int value) {
    ConnectionRecord* conn = namedConnection(serverNumber_, slot, socket);
    if (!conn) return 0;
    std::lock_guard<LazyLock> hold(conn->lock);
    if (!conn->socketOpen || conn->handle != socket) return 0;
    conn->userValue = value;
    return 1;
}

int TcpServer::getUserValue(int slot, int socket) {
    ConnectionRecord* conn = namedConnection(serverNumber_, slot, socket);
    if (!conn) return 0;
    std::lock_guard<LazyLock> hold(conn->lock);
    return conn->handle == socket ? conn->userValue : 0;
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
