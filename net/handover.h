#pragma once
// Handover: the one place where a connection passes to an owner. A listener
// that accepted a client takes a free slot for it, owns the new connection
// while every field starts fresh and onAccept runs, arms the socket and
// hands the connection to the I/O threads. After the I/O threads ended,
// stop owns every connection and releases what is left.
#include <atomic>
#include <cstdint>

#include "net/connection.h"
#include "platform/text.h"

namespace velmora {

class IoThreads;
class SlotPool;

class Handover {
public:
    struct Accepted {
        int fd = -1;  // owned by the call from here on
        Text peerAddress;
        int peerPort = 0;
        int timeout = 0;
    };
    // Gives the client a slot, the next serial after `lastSerial` and its
    // owner. false when the server stops before a slot was free (the
    // descriptor is closed).
    static bool accept(SlotPool& pool, const EngineEvents& events, Accepted client,
                       std::atomic<uint32_t>& lastSerial, const std::atomic<bool>& stopping);
    // Once the I/O threads ended: releases every connection still open
    // (raising onClose) and frees every slot's receive buffer.
    static void releaseAll(SlotPool& pool, const EngineEvents& events);
};

}  // namespace velmora
