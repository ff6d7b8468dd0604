#pragma once
// SHA-256 (FIPS 180-4) of a byte string, for the data digests the project
// listing prints.
#include <string>
#include <string_view>

namespace velmora {

// Lower-case hex, 64 characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace velmora
