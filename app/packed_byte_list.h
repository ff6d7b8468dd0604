#pragma once
// The packed byte list: a text form for a small piece of data, used for the
// database password in the settings file.
//
// Compressed-data format: the signature bytes 13 15 62 3, the uncompressed
// length as a 32-bit little-endian integer, then a zlib stream (default
// level). Packing drops the signature and writes every remaining byte in
// decimal, joined with "%u": "a" packs as "1%u0%u0%u0%u120%u156%u...".
// Unpacking puts "13%u15%u62%u3%u" back in front, takes the low byte of each
// piece's integer value and inflates the result.
//
// Pure functions; any thread.
#include <string_view>

#include "platform/text.h"

namespace velmora {

// The packed text of `data`; never empty (even empty data has a length and a
// zlib stream).
Text packByteList(std::string_view data);

// The data of a packed text; empty when the text does not unpack: fewer than
// 8 bytes in all, a zlib stream that does not inflate, or an inflated length
// other than the one recorded.
Bytes unpackByteList(std::string_view packed);

}  // namespace velmora
