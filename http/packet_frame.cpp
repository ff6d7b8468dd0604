/*
 * Encodes and decodes the packet protocol's frames: little-endian 32-bit integers, a scanner for
 * the frame at the front of a buffer, a parser for the item list of array payloads, and writers
 * that append whole frames to a buffer. scanFrame checks tag, type and length in the order those
 * bytes arrive, so a valid but partial frame yields NeedMore rather than an error. parseFrameItems
 * copies out the spans that parseFrameItemSpans finds.
 */
#include "http/packet_frame.h"

#include <cstring>

namespace velmora {

// Byte 0 is the lowest, so 01 02 00 00 reads as 513 whatever the host's byte order.
int32_t readInt32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const uint32_t v = static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
                       static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
    return static_cast<int32_t>(v);
}

void appendInt32(Bytes& out, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    // The inverse of readInt32: 513 is written as 01 02 00 00.
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF),
                           static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 24 & 0xFF)};
    out.append(bytes, 4);
}

FrameScan scanFrame(std::string_view bytes, int32_t packetLimit) {
    FrameScan scan;
    // Only the tag bytes that have arrived are compared, so "VR" still needs more but "VX" is
    // already BadTag.
    const size_t tagBytes = bytes.size() < kFrameTag.size() ? bytes.size() : kFrameTag.size();
    if (bytes.substr(0, tagBytes) != kFrameTag.substr(0, tagBytes)) {
        scan.status = FrameScan::BadTag;
        return scan;
    }
    if (bytes.size() < 6) return scan;  // NeedMore
    if (bytes[4] != 0 || bytes[5] < 0 || bytes[5] > 3) {
        scan.status = FrameScan::UnknownType;
        return scan;
    }
    scan.type = static_cast<FrameType>(bytes[5]);
    if (bytes.size() < kFrameHeaderSize) return scan;
    const int32_t length = readInt32(bytes.data() + 6);
    if (length < 0) {
        scan.status = FrameScan::BadLength;
        return scan;
    }
    if (length > packetLimit) {
        scan.status = FrameScan::TooLarge;
        return scan;
    }
    // A payload length of 5 gives a 15-byte frame, which must be wholly present before Complete.
    const size_t size = kFrameHeaderSize + static_cast<size_t>(length);
    if (bytes.size() < size) return scan;
    scan.status = FrameScan::Complete;
    scan.payload = bytes.substr(kFrameHeaderSize, static_cast<size_t>(length));
    scan.size = size;
    return scan;
}

bool parseFrameItemSpans(std::string_view payload, std::vector<ItemSpan>& items) {
    if (payload.size() < 4) return false;
    const int32_t count = readInt32(payload.data());
    // Each item needs at least its 4-byte length: a larger count is absurd.
    if (count < 0 || static_cast<size_t>(count) > (payload.size() - 4) / 4) return false;
    std::vector<ItemSpan> spans;
    spans.reserve(static_cast<size_t>(count));
    size_t k = 4;
    for (int32_t i = 0; i < count; ++i) {
        if (payload.size() - k < 4) return false;
        const int32_t length = readInt32(payload.data() + k);
        k += 4;
        if (length < 0 || static_cast<size_t>(length) > payload.size() - k) return false;
        // Offsets count from the payload's first byte, past the item's own length field.
        spans.push_back(ItemSpan{static_cast<uint32_t>(k), static_cast<uint32_t>(length)});
        k += static_cast<size_t>(length);
    }
    // The output is replaced only on success, so a failed parse leaves it as it was.
    items = std::move(spans);
    return true;
}

bool parseFrameItems(std::string_view payload, std::vector<Bytes>& items) {
    std::vector<ItemSpan> spans;
    if (!parseFrameItemSpans(payload, spans)) return false;
    items.clear();
    items.reserve(spans.size());
    for (const ItemSpan& span : spans) items.emplace_back(payload.substr(span.offset, span.length));
    return true;
}

void appendDataFrame(Bytes& out, std::string_view data, bool withId, int32_t id) {
    out.append(kFrameTag);
    out.push_back('\0');
    out.push_back(withId ? '\2' : '\0');
    // An id adds 4 bytes to the payload: 3 data bytes with an id give length 7.
    appendInt32(out, static_cast<int32_t>(data.size() + (withId ? 4 : 0)));
    if (withId) appendInt32(out, id);
    out.append(data);
}

void appendArrayFrame(Bytes& out, std::span<const Bytes> items, bool withId, int32_t id) {
    // Items "ab" and "c" with an id give 4 + 6 + 5 + 8 = 23 payload bytes and a count of 3.
    size_t bodySize = 4;
    for (const Bytes& item : items) bodySize += 4 + item.size();
    if (withId) bodySize += 8;
    out.append(kFrameTag);
    out.push_back('\0');
    out.push_back(withId ? '\3' : '\1');
    appendInt32(out, static_cast<int32_t>(bodySize));
    appendInt32(out, static_cast<int32_t>(items.size() + (withId ? 1 : 0)));
    for (const Bytes& item : items) {
        appendInt32(out, static_cast<int32_t>(item.size()));
        out.append(item);
    }
    if (withId) {
        appendInt32(out, 4);
        appendInt32(out, id);
    }
}

}  // namespace velmora
