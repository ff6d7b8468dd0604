#pragma once
// Frames of the packet protocol. All integers are 32-bit signed little-endian.
//
//   offset  size  content
//   0       4     tag "VRPT"
//   4       2     type: 00 00 data, 00 01 array, 00 02 data with id, 00 03 array with id
//   6       4     payload length P
//   10      P     payload
//
// Payloads: data = the bytes; data with id = id (4 bytes) then the bytes;
// array = item count N, then per item its length (4 bytes) and its bytes;
// array with id = an array whose last item starts with the id.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace velmora {

enum class FrameType : int32_t { Data = 0, Array = 1, DataWithId = 2, ArrayWithId = 3 };

constexpr std::string_view kFrameTag = "VRPT";
constexpr size_t kFrameHeaderSize = 10;

struct FrameScan {
    enum Status {
        Complete,     // one whole frame: type, payload and size are set
        NeedMore,     // the bytes are the start of a frame
        BadTag,       // the bytes do not start with "VRPT"
        UnknownType,  // a type other than the four
        TooLarge,     // payload length above the limit
        BadLength,    // negative payload length
    };
    Status status = NeedMore;
    FrameType type = FrameType::Data;
    std::string_view payload;
    size_t size = 0;  // bytes of the whole frame
};

// Looks at the frame at the start of `bytes`. Pure; never reads past the end.
FrameScan scanFrame(std::string_view bytes, int32_t packetLimit);

int32_t readInt32(const char* p);
void appendInt32(Bytes& out, int32_t value);

// Where one item of an array payload lies in it: no copy, no allocation of
// its own (an array of many empty items costs 8 bytes an item).
struct ItemSpan {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Items of an array payload. False (and `items` unchanged) when the count or
// an item length is negative or runs past the end of the payload.
bool parseFrameItemSpans(std::string_view payload, std::vector<ItemSpan>& items);
bool parseFrameItems(std::string_view payload, std::vector<Bytes>& items);

// A data frame; with an id, type 00 02 and the id before the data.
void appendDataFrame(Bytes& out, std::string_view data, bool withId, int32_t id);
// An array frame; with an id, type 00 03 and a last item holding the id.
void appendArrayFrame(Bytes& out, std::span<const Bytes> items, bool withId, int32_t id);

}  // namespace velmora
