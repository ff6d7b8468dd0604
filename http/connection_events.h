#pragma once
// The HTTP layer's handlers of the engine events and the operations that
// move a connection's bytes. Each works on one connection slot of one
// HttpServerRecord and runs on the thread that raised the event.
#include <cstdint>
#include <span>
#include <string_view>

#include "http/http_server_record.h"

namespace velmora {

// Connection accepted: the slot's record is reset and onConnect raised.
void handleAccept(HttpServerRecord& rec, int32_t slot, int32_t socket, int32_t value,
                  std::string_view peerAddress, int32_t peerPort);
// Connection released: onDisconnect raised, then the record is reset.
void handleClose(HttpServerRecord& rec, int32_t slot, int32_t socket);
// One delivery of received bytes: request assembly by the connection's mode.
void handleReceive(HttpServerRecord& rec, int32_t slot, int32_t socket, std::string_view data);

// Sends the pending response in pieces of at most 81920 bytes and clears it.
// True when nothing was pending or every piece went out.
bool flushPending(HttpServerRecord& rec, int32_t slot, int32_t socket);

// Packet-protocol bytes of one delivery (the first one starts with "VRPT").
void handlePackets(HttpServerRecord& rec, int32_t slot, int32_t socket, int32_t connValue,
                   std::string_view data);
bool sendPacket(HttpServerRecord& rec, int32_t slot, int32_t socket, std::string_view data,
                int32_t bytesPerSecond);
bool sendPacketArray(HttpServerRecord& rec, int32_t slot, int32_t socket, std::span<const Bytes> items);

// Sends `data` in pieces of at most `pieceSize` bytes, in order; stops at
// the first piece that fails.
bool sendInPieces(ConnectionIo& io, int32_t slot, int32_t socket, const Bytes& data, size_t pieceSize);

}  // namespace velmora
