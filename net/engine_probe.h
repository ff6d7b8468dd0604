#pragma once
// Read-outs for tests and tools that watch the engine from outside.
#include <chrono>
#include <cstdint>

namespace velmora {

// Complete sweeps of a server since its last start (0 for a bad number).
int64_t completedSweeps(int serverNumber);
// Waits until at least `count` sweeps have completed since the start, or
// the limit passed; true when they have.
bool waitForCompletedSweeps(int serverNumber, int64_t count, std::chrono::milliseconds limit);

}  // namespace velmora
