#pragma once
// ResponseStream: one response that leaves in pieces — a file, or a body
// too large for a single send. The engine never waits for a peer, so the
// stream sends a piece only when the connection's output queue is empty:
// at most one piece waits in the engine, and the engine's drain event (or,
// for a throttled stream, the throttle timer) sends the next. No thread
// waits on the peer meanwhile.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/answer_report.h"
#include "http/send_throttle.h"
#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

class ConnectionIo;

struct ResponseStream {
    ResponseStream() = default;
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;

    // Sources, tried in this order: the head, then the body from the file
    // (when set) or from the shared bytes.
    Bytes head;                 // a file's head travels with its first piece
    SharedFile file;            // a queued piece holds the file too
    int64_t fileOffset = 0;
    SharedBytes shared;
    size_t sharedOffset = 0;
    int64_t remaining = 0;      // body bytes still to send
    size_t pieceSize = 0;
    SendThrottle throttle;      // file bytes only
    bool started = false;       // part of the response is out
    uint64_t id = 0;            // tells a throttle wake-up of this stream from one of an earlier stream
    StreamAnswer answer;        // what is told of the answer when the stream ends
};

enum class StreamStep {
    Done,       // every byte was accepted by the engine
    Queued,     // a piece waits in the output queue: continue on the drain event
    Throttled,  // over its rate: continue at wakeAtMs
    Failed,     // a send failed or the file could not be read (the connection is then closed)
};

// Sends pieces while the connection's output queue is empty.
StreamStep pumpStream(ConnectionIo& io, int32_t slot, int32_t socket, ResponseStream& stream, int64_t& wakeAtMs);

// A fresh stream id.
uint64_t nextStreamId();

}  // namespace velmora
