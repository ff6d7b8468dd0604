#pragma once
// The HTTP layer's handlers of the engine events and the operations that
// move a connection's bytes. Each works on one connection slot of one
// HttpServerRecord and runs on the thread that raised the event.
#include <cstdint>
#include <memory>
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

// The engine's drain event: the connection's output queue is empty, so its
// response stream continues; once the stream is out, the bytes that waited
// behind it are processed. A streamId other than 0 (a throttle wake-up)
// continues only that stream.
void handleDrain(HttpServerRecord& rec, int32_t slot, int32_t socket, uint64_t streamId = 0);

// Sends the pending response and clears it: at once when it is small, else
// in pieces of at most 81920 bytes as a response stream. True when nothing
// was pending or the response was accepted (sent, or under way).
bool flushPending(HttpServerRecord& rec, int32_t slot, int32_t socket);

// With the connection's lock held: sends what the stream can send now and,
// when more is left, makes it the connection's stream (phase Responding).
// False when a send failed.
bool beginStream(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket,
                 std::unique_ptr<ResponseStream> stream);

// With the connection's lock held: tells the engine the connection's phase
// when it changed: Responding while an answer or packet frames leave,
// ReadingRequest while a head, body or frame is unfinished, else Waiting.
// frameEnded (after a delivery): a packet or raw connection left Waiting
// is told so again, since its idle time counts from its last frame.
void tellPhase(HttpServerRecord& rec, HttpConnState& c, int32_t slot, int32_t socket, bool frameEnded = false);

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
