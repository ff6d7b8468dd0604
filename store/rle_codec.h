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

// XORs every byte of data with mask, in place (the mask of the packed image).
void xorBytes(char* data, size_t n, uint8_t mask);

// Unpacks a packed stream that arrives in pieces of any size, each byte
// first XORed with mask, into a sink with copy(const char*, size_t, uint8_t
// mask) and fill(char, size_t), each returning false to stop. The stream is
// damaged when it would give more than `expected` bytes (refused before the
// sink sees them), ends inside a packet, or gives fewer.
template <class Sink>
class RleUnpacker {
public:
    RleUnpacker(uint8_t mask, uint64_t expected, Sink& sink) : mask_(mask), left_(expected), sink_(sink) {}

    // Takes the next n bytes of the stream; false once it is found damaged.
    bool feed(const char* src, size_t n) {
        if (failed_) return false;
        const char m = static_cast<char>(mask_);
        while (n > 0) {
            // Whole packets within the piece go without the state machine.
            while (state_ == State::Head && n > kMaxPacket) {
                const auto head = static_cast<uint8_t>(src[0] ^ m);
                if (head == 0) {
                    const auto count = static_cast<uint8_t>(src[1] ^ m);
                    if (count > left_ || !sink_.fill(static_cast<char>(src[2] ^ m), count)) return fail();
                    left_ -= count;
                    src += 3;
                    n -= 3;
                } else {
                    if (head > left_ || !sink_.copy(src + 1, head, mask_)) return fail();
                    left_ -= head;
                    src += 1 + head;
                    n -= 1 + static_cast<size_t>(head);
                }
            }
            if (n == 0) break;
            switch (state_) {
                case State::Head: {
                    const auto head = static_cast<uint8_t>(*src ^ m);
                    ++src;
                    --n;
                    if (head == 0) {
                        state_ = State::RunCount;
                    } else {
                        if (head > left_) return fail();
                        literal_ = head;
                        state_ = State::Literal;
                    }
                    break;
                }
                case State::RunCount:
                    run_ = static_cast<uint8_t>(*src ^ m);
                    ++src;
                    --n;
                    if (run_ > left_) return fail();
                    state_ = State::RunValue;
                    break;
                case State::RunValue:
                    if (!sink_.fill(static_cast<char>(*src ^ m), run_)) return fail();
                    ++src;
                    --n;
                    left_ -= run_;
                    state_ = State::Head;
                    break;
                case State::Literal: {
                    const size_t take = n < literal_ ? n : literal_;
                    if (!sink_.copy(src, take, mask_)) return fail();
                    src += take;
                    n -= take;
                    literal_ -= take;
                    left_ -= take;
                    if (literal_ == 0) state_ = State::Head;
                    break;
                }
            }
        }
        return true;
    }

    // True when the stream ended between packets with every expected byte given.
    bool finish() const { return !failed_ && state_ == State::Head && left_ == 0; }

private:
    enum class State { Head, RunCount, RunValue, Literal };

    bool fail() {
        failed_ = true;
        return false;
    }

    uint8_t mask_;
    uint64_t left_;  // bytes still to be produced
    Sink& sink_;
    State state_ = State::Head;
    size_t literal_ = 0;  // literal bytes still to come
    uint8_t run_ = 0;
    bool failed_ = false;
};

// Unpacks a whole stream held in memory.
template <class Sink>
bool rleUnpack(const char* src, size_t n, uint8_t mask, uint64_t expected, Sink& sink) {
    RleUnpacker<Sink> unpacker(mask, expected, sink);
    return unpacker.feed(src, n) && unpacker.finish();
}

// A sink that appends to a byte string.
struct BytesSink {
    Bytes& out;
    bool copy(const char* src, size_t n, uint8_t mask) {
        size_t at = out.size();
        out.append(src, n);
        xorBytes(out.data() + at, n, mask);
        return true;
    }
    bool fill(char value, size_t n) {
        out.append(n, value);
        return true;
    }
};

}  // namespace velmora
