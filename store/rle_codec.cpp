#include "store/rle_codec.h"

#include <cstring>

namespace velmora {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian: byte k of the word is p[k]
}

// Mask with the high bit set in the lowest zero byte of v (and possibly in
// bytes above it); 0 when v has no zero byte.
uint64_t zeroBytes(uint64_t v) {
    return (v - kOnes) & ~v & kHighs;
}

// Length of the run of s[p] starting at p, capped at 255 and at n.
size_t runLength(const unsigned char* s, size_t p, size_t n) {
    size_t k = 1;
    const uint64_t pattern = s[p] * kOnes;
    while (k + 8 <= 255 && p + k + 8 <= n) {
        uint64_t diff = load64(s + p + k) ^ pattern;
        if (diff != 0) return k + static_cast<size_t>(__builtin_ctzll(diff)) / 8;
        k += 8;
    }
    while (p + k < n && s[p + k] == s[p] && k < 255) ++k;
    return k;
}

// Length of the literal starting at p: up to the first three equal bytes,
// the end, or 255 bytes. Eight positions are tested at a time while the
// words fit; the result is the same as testing them one by one.
size_t literalLength(const unsigned char* s, size_t p, size_t n) {
    size_t m = 0;
    while (true) {
        const size_t q = p + m;
        if (n - q >= 10 && m + 8 <= 255) {
            const uint64_t x = load64(s + q);
            const uint64_t triples = zeroBytes((x ^ load64(s + q + 1)) | (x ^ load64(s + q + 2)));
            if (triples != 0) return m + static_cast<size_t>(__builtin_ctzll(triples)) / 8;
            m += 8;
            if (m == 255) return m;
            continue;
        }
        if (n - q >= 3 && s[q] == s[q + 1] && s[q] == s[q + 2]) return m;
        ++m;
        if (m == 255 || p + m == n) return m;
    }
}

}  // namespace

PackStep rlePackSome(const char* src, size_t n, bool final, char* dst, size_t dstCap) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t p = 0;
    size_t w = 0;
    while (p < n && (final || n - p >= kPackLookahead) && dstCap - w >= kMaxPacket) {
        const size_t k = runLength(s, p, n);
        if (k >= 3) {
            dst[w++] = 0;
            dst[w++] = static_cast<char>(k);
            dst[w++] = static_cast<char>(s[p]);
            p += k;
            continue;
        }
        // Never empty: fewer than three equal bytes start at p.
        const size_t m = literalLength(s, p, n);
        dst[w++] = static_cast<char>(m);
        std::memcpy(dst + w, s + p, m);
        w += m;
        p += m;
    }
    return {p, w};
}

void xorBytes(char* data, size_t n, uint8_t mask) {
    if (mask == 0) return;
    const uint64_t pattern = mask * kOnes;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= pattern;
        std::memcpy(data + i, &v, 8);
    }
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ static_cast<char>(mask));
}

Bytes rlePack(std::string_view src) {
    Bytes out;
    char buf[1 << 14];
    size_t p = 0;
    do {
        PackStep step = rlePackSome(src.data() + p, src.size() - p, true, buf, sizeof buf);
        out.append(buf, step.written);
        p += step.consumed;
    } while (p < src.size());
    return out;
}

}  // namespace velmora
