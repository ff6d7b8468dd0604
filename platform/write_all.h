#pragma once
// Writing a whole buffer to a descriptor: write(2) may take less than asked
// (a signal, a full pipe), so the rest is written until none is left.
#include <string_view>

namespace velmora {

// Writes every byte of `bytes` to `fd`, again after EINTR; false on any
// other error (errno tells which).
bool writeAll(int fd, std::string_view bytes);

}  // namespace velmora
