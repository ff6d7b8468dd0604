#pragma once
// Reading a whole range of a file: pread(2) may return less than asked (a
// signal), so the rest is read until the range is whole.
#include <cstddef>
#include <cstdint>

namespace velmora {

// Reads `length` bytes at `offset` of `fd` into `into`, again after EINTR;
// false when the file ends before the range or on any other error.
bool readAllAt(int fd, char* into, size_t length, int64_t offset);

}  // namespace velmora
