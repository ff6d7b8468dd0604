// The listener threads: each waits for a client and hands it over
// (Handover::accept: a free slot, onAccept, the armed socket). While every
// slot is taken the accepted client waits, and room is made for it at once
// (SlotPool::take).
#include "net/engine_probe.h"
#include "net/handover.h"
#include "net/server_record.h"
#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {

namespace {

// Out of descriptors or memory: the backlog cannot be drained right now.
bool isResourceShortage(int failureCode) {
    int err = failureCode - failure::kUnlisted;
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

bool setLastSerial(int serverNumber, uint32_t last) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return false;
    server->lastSerial.store(last, std::memory_order_relaxed);
    return true;
}

void listenerRoutine(int serverNumber) {
    ServerRecord* server = serverRecord(serverNumber);
    if (!server) return;
    markEngineThread(serverNumber);
    int listenFd;
    EngineEvents events;
    int defaultTimeout;
    {
        std::lock_guard<LazyLock> hold(server->serverLock);
        listenFd = server->listenSocket;
        events = server->events;
        defaultTimeout = server->settings.defaultTimeout;
    }

    for (;;) {
        AcceptedSocket accepted = acceptConnection(listenFd);
        if (server->stopping.load(std::memory_order_acquire)) return;
        if (!accepted.socket.valid()) {
            // A short pause keeps a full descriptor table from becoming a
            // busy loop; it ends at once when the server stops.
            if (isResourceShortage(accepted.failure) && server->slots.waitClosedFor(std::chrono::milliseconds(100)))
                return;
            continue;
        }
        Handover::Accepted client{accepted.socket.release(), accepted.peerAddress, accepted.peerPort, defaultTimeout};
        if (!Handover::accept(server->slots, events, std::move(client), server->lastSerial, server->stopping))
            return;  // stopped
    }
}

}  // namespace velmora
