// The ownership of a connection: who runs what for it, and how the threads
// that do not own it hand work to the one that does (see tcp_server.h).
#include <utility>
#include <vector>

#include "net/server_record.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

struct OwnerMark {
    const ServerRecord* server = nullptr;
    int slot = 0;
};
thread_local OwnerMark ownerMark;
thread_local int engineServer = 0;

}  // namespace

OwnerScope::OwnerScope(const ServerRecord* server, int slot) : server_(ownerMark.server), slot_(ownerMark.slot) {
    ownerMark = {server, slot};
}

OwnerScope::~OwnerScope() { ownerMark = {server_, slot_}; }

bool ownsSlot(const ServerRecord* server, int slot) {
    return server && ownerMark.server == server && ownerMark.slot == slot;
}

void markEngineThread(int serverNumber) { engineServer = serverNumber; }

int engineThreadServer() { return engineServer; }

bool postTask(ServerRecord& server, int slot, uint32_t serial, ConnectionTask task) {
    if (!task) return false;
    std::lock_guard<std::mutex> posting(server.postLock);
    if (!server.takesPosts) return false;
    ConnectionRecord* conn = connectionRecord(&server, slot);
    if (!conn) return false;
    {
        std::lock_guard<std::mutex> hold(conn->taskLock);
        if (!conn->takesTasks || conn->serial.load(std::memory_order_relaxed) != serial) return false;
        conn->tasks.push_back({serial, std::move(task)});
        conn->tasksDue.store(true, std::memory_order_release);
    }
    kickOwner(server, *conn, slot, serial);
    return true;
}

void kickOwner(ServerRecord& server, ConnectionRecord& conn, int slot, uint32_t serial) {
    uint32_t state = conn.ioState.load(std::memory_order_acquire);
    for (;;) {
        if (state & kIoBusy) {
            // The owner is at work (or the listener arms the socket): it
            // looks again before it lets go.
            if (conn.ioState.compare_exchange_weak(state, state | kIoAgain, std::memory_order_acq_rel)) return;
        } else {
            // Nobody owns it now: an I/O thread takes it up.
            handOffEvent(server, connectionEventData(serial, slot), 0);
            return;
        }
    }
}

void runPostedTasks(ConnectionRecord& conn, int slot) {
    std::vector<PostedTask> tasks;
    {
        std::lock_guard<std::mutex> hold(conn.taskLock);
        tasks.swap(conn.tasks);
        conn.tasksDue.store(false, std::memory_order_relaxed);
    }
    const uint32_t serial = conn.serial.load(std::memory_order_relaxed);
    for (PostedTask& t : tasks) {
        // A release drops the queue, so every task here is for this
        // connection; it stops at a close asked for by an earlier one.
        if (t.serial != serial || conn.closeDue) continue;
        t.task(slot, static_cast<int>(serial));
    }
}

bool closeOnOwner(ConnectionRecord& conn, int socket) {
    std::lock_guard<LazyLock> hold(conn.lock);
    if (!conn.socketOpen || conn.handle != socket) return false;
    shutdownSocket(conn.socket);
    conn.closeDue = true;
    return true;
}

}  // namespace velmora
