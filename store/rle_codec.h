#pragma once
// The run-length packing of the database file. The packed stream is a
// sequence of packets:
//
//   run      00 k v           k copies of byte v (written with 3 <= k <= 255)
//   literal  m b1 .. bm       m bytes as they are (1 <= m <= 255)
//
// A literal ends just before three equal bytes, which then start a run;
// longer runs and literals are split. Examples:
//   41 41 41 41 42     -> 00 04 41 01 42
//   41 42 43 44 44 44  -> 03 41 42 43 00 03 44
//   300 x v            -> 00 FF v 00 2D v
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace velmora {

// A packet is decided by at most this many bytes from its start.
inline constexpr size_t kPackLookahead = 258;
// No packet is longer than this.
inline constexpr size_t kMaxPacket = 256;

struct PackStep {
    size_t consumed;
    size_t written;
};

// Packs a prefix of src[0..n) into dst. Stops when dst has no room for one
// more packet, or, unless `final` says that src ends at n, when fewer than
// kPackLookahead bytes remain, so that a caller can feed a long input piece
// by piece and get exactly the packets of the whole.
PackStep rlePackSome(const char* src, size_t n, bool final, char* dst, size_t dstCap);

// Packs all of src.
Bytes rlePack(std::string_view src);

// Unpacks src[0..n), each byte first XORed with mask, into sink, which has
// copy(const char*, size_t, uint8_t mask) and fill(char, size_t), each
// returning false to stop. Fails when the stream ends inside a packet or
// would give more or fewer than `expected` bytes.
template <class Sink>
bool rleUnpack(const char* src, size_t n, uint8_t mask, uint64_t expected, Sink& sink) {
    size_t i = 0;
    uint64_t produced = 0;
    while (i < n) {
        uint8_t head = static_cast<uint8_t>(src[i] ^ static_cast<char>(mask));
        ++i;
        if (head == 0) {
            if (n - i < 2) return false;
            uint8_t count = static_cast<uint8_t>(src[i] ^ static_cast<char>(mask));
            char value = static_cast<char>(src[i + 1] ^ static_cast<char>(mask));
            i += 2;
            if (count > expected - produced) return false;
            if (!sink.fill(value, count)) return false;
            produced += count;
        } else {
            if (n - i < head) return false;
            if (head > expected - produced) return false;
            if (!sink.copy(src + i, head, mask)) return false;
            i += head;
            produced += head;
        }
    }
    return produced == expected;
}

// A sink that appends to a byte string.
struct BytesSink {
    Bytes& out;
    bool copy(const char* src, size_t n, uint8_t mask) {
        size_t at = out.size();
        out.append(src, n);
        if (mask != 0)
            for (size_t k = at; k < out.size(); ++k) out[k] = static_cast<char>(out[k] ^ static_cast<char>(mask));
        return true;
    }
    bool fill(char value, size_t n) {
        out.append(n, value);
        return true;
    }
};

}  // namespace velmora
