// Reads arbitrary bytes as a statistics file. Whatever the bytes, reading
// must neither crash nor touch memory outside them; counts it accepts must
// come back the same from their own file.
//
// The first byte chooses the mode: odd, the rest gets a correct end line
// appended, so that the fuzzer reaches the records behind the check sum;
// even, the rest is read as it is.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stats/stats_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        char end[32];
        std::snprintf(end, sizeof end, "end %08lx\n",
                      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                              static_cast<uInt>(bytes.size())));
        bytes += end;
    }
    StatsHistory h;
    std::string why;
    if (!decodeStatsFile(bytes, h, &why)) return 0;
    StatsHistory again;
    if (!decodeStatsFile(encodeStatsFile(h), again, &why) || !(again == h)) std::abort();
    return 0;
}
