#pragma once
// Little-endian signed 32-bit integers, the only integer form of the database file.
#include <cstdint>
#include <cstring>

namespace velmora {

inline void putLe32(char* dst, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    dst[0] = static_cast<char>(v & 0xFF);
    dst[1] = static_cast<char>((v >> 8) & 0xFF);
    dst[2] = static_cast<char>((v >> 16) & 0xFF);
    dst[3] = static_cast<char>((v >> 24) & 0xFF);
}

inline int32_t getLe32(const char* src) {
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

}  // namespace velmora
