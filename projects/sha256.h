#pragma once
// SHA-256 of a byte string (OpenSSL's libcrypto), for the data digests that
// the project listing prints.
#include <string>
#include <string_view>

namespace velmora {

// Lower-case hex, 64 characters; empty only if libcrypto fails.
std::string sha256Hex(std::string_view bytes);

}  // namespace velmora
