#include "store/rle_codec.h"

#include <cstring>

namespace velmora {

PackStep rlePackSome(const char* src, size_t n, bool final, char* dst, size_t dstCap) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t p = 0;
    size_t w = 0;
    while (p < n && (final || n - p >= kPackLookahead) && dstCap - w >= kMaxPacket) {
        size_t k = 1;
        while (p + k < n && s[p + k] == s[p] && k < 255) ++k;
        if (k >= 3) {
            dst[w++] = 0;
            dst[w++] = static_cast<char>(k);
            dst[w++] = static_cast<char>(s[p]);
            p += k;
            continue;
        }
        // A literal: runs up to the first three equal bytes, the end, or 255.
        size_t countAt = w++;
        size_t m = 0;
        while (true) {
            size_t q = p + m;
            if (n - q >= 3 && s[q] == s[q + 1] && s[q] == s[q + 2]) break;
            ++m;
            if (m == 255 || p + m == n) break;
        }
        std::memcpy(dst + w, s + p, m);
        w += m;
        dst[countAt] = static_cast<char>(m);
        p += m;
    }
    return {p, w};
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
