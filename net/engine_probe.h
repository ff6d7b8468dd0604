#pragma once
// Read-outs for tests and tools that watch the engine from outside, and the
// one setting for tests.
#include <chrono>
#include <cstdint>

namespace velmora {

// Complete sweeps of a server since its last start (0 for a bad number).
int64_t completedSweeps(int serverNumber);
// Waits until at least `count` sweeps have completed since the start, or
// the limit passed; true when they have.
bool waitForCompletedSweeps(int serverNumber, int64_t count, std::chrono::milliseconds limit);

// Sets the serial the server's last connection took, so that the next ones
// continue from `last` + 1 (and start over after 2^31-1): the end of the
// serials is reached without 2^31 connections. false for a bad number.
bool setLastSerial(int serverNumber, uint32_t last);

}  // namespace velmora
