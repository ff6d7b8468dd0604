// The process-wide table of server records, the clamps of start and the
// read-outs the HTTP layer uses to choose a server number.
#include <atomic>
#include <mutex>

#include "net/server_record.h"

namespace velmora {

namespace {

struct ServerTable {
    ServerRecord records[kServerTableSize];
};

std::atomic<ServerTable*> table{nullptr};
std::once_flag tableOnce;

}  // namespace

bool setUpEngine() {
    std::call_once(tableOnce, [] {
        // Immortal on purpose: the process may end while a server still runs
        // (the window exits without stopping it), and its threads must never
        // meet a destroyed table.
        static ServerTable& immortal = *std::make_unique<ServerTable>().release();
        table.store(&immortal, std::memory_order_release);
    });
    return true;
}

bool engineIsSetUp() { return table.load(std::memory_order_acquire) != nullptr; }

ServerRecord* serverRecord(int serverNumber) {
    if (serverNumber < 1 || serverNumber > kServerTableSize) return nullptr;
    ServerTable* t = table.load(std::memory_order_acquire);
    return t ? &t->records[serverNumber - 1] : nullptr;
}

namespace {
thread_local int engineServer = 0;
}  // namespace

void markEngineThread(int serverNumber) { engineServer = serverNumber; }

int engineThreadServer() { return engineServer; }

StartSettings clampStartSettings(StartSettings s) {
    if (s.port < 1) s.port = 80;
    if (s.acceptCount <= 100) s.acceptCount = 100;
    if (s.listenerCount <= 10) s.listenerCount = 10;
    if (s.ioThreadCount <= 10) s.ioThreadCount = 10;
    if (s.connectionLimit <= 10) s.connectionLimit = 10;
    if (s.connectionLimit > 100000) s.connectionLimit = 100000;
    if (s.eventTag < 0) s.eventTag = 0;
    if (s.defaultTimeout <= 0) s.defaultTimeout = 120;
    if (s.defenceValue <= 1) s.defenceValue = 1;
    if (s.checkInterval <= 0) s.checkInterval = 1000;
    return s;
}

int receiveBufferSizeFor(int connectionLimit) { return connectionLimit <= 10000 ? 81920 : 8192; }

ServerStatus serverStatus(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return {};
    std::lock_guard<LazyLock> hold(server->serverLock);
    return {server->running, server->stopTime};
}

bool markServerStopped(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return false;
    std::lock_guard<LazyLock> hold(server->serverLock);
    // A running record keeps its flag: with running 0 no stop would end its
    // threads, and the next start would rebuild the slots under them.
    if (server->running) return false;
    server->stopTime = std::time(nullptr);
    return true;
}

StartSettings serverSettings(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return {};
    std::lock_guard<LazyLock> hold(server->serverLock);
    return server->settings;
}

}  // namespace velmora
