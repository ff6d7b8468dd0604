#pragma once
// Wakes throttled response streams. A throttled stream does not sleep on an
// engine thread: it asks to be woken when its rate allows the next piece,
// and one timer thread of the process then continues it (handleDrain with
// the stream's id, so a wake-up for a stream that has ended does nothing).
#include <cstdint>

namespace velmora {

void wakeStreamAt(int64_t atMonotonicMs, int32_t serverNumber, int32_t slot, int32_t socket, uint64_t streamId);

}  // namespace velmora
