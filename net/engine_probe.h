#pragma once
// Read-outs for tests and tools that watch the engine from outside.
#include <cstdint>

namespace velmora {

// Complete sweeps of a server since its last start (0 for a bad number).
int64_t completedSweeps(int serverNumber);

}  // namespace velmora
