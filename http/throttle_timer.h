#pragma once
// Wakes throttled response streams. A throttled stream does not sleep on an
// engine thread: it asks to be woken when its rate allows the next piece.
// One timer thread of the process keeps the times; when one is due it
// posts the continuation to the connection's owner (handleDrain with the
// stream's id, so a wake-up for a stream that has ended does nothing, and
// one for a connection that has ended is dropped). The timer thread itself
// never acts on a connection.
#include <cstdint>

namespace velmora {

struct HttpServerRecord;
class ConnectionIo;

void wakeStreamAt(int64_t atMonotonicMs, HttpServerRecord& rec, ConnectionIo& io, int32_t slot, int32_t socket,
                  uint64_t streamId);

}  // namespace velmora
