/*
 * Turns a small piece of data into a line of decimal byte values and back.
 * compressWithoutSignature builds the length and zlib stream, and packByteList writes each of
 * those bytes as a decimal piece. unpackByteList first puts the signature pieces back in front and
 * parses each piece into one byte. It then checks the signature and the recorded length, and
 * inflates through inflateExactly, which never lets the output grow past that length.
 */
#include "app/packed_byte_list.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "app/text_to_int.h"

namespace velmora {
namespace {

constexpr std::string_view kSeparator = "%u";
constexpr std::array<unsigned char, 4> kSignature = {13, 15, 62, 3};

// The compressed-data format of `data` without its signature: length, then
// the zlib stream.
Bytes compressWithoutSignature(std::string_view data) {
    // compressBound gives the worst-case size, so compress2 cannot run out of room; bound then
    // holds the real size, and the buffer is trimmed to it below.
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    Bytes out(4 + bound, '\0');
    const uint32_t length = static_cast<uint32_t>(data.size());
    // Little-endian: 300 bytes of data give the length bytes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data() + 4), &bound,
                             reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                             Z_DEFAULT_COMPRESSION);
    // A failed compression yields no bytes at all.
    if (rc != Z_OK) return {};
    out.resize(4 + bound);
    return out;
}

// Inflates the stream after the 8-byte head into at most `expected` bytes.
// The recorded length comes from the settings file, so it only bounds the
// output; nothing is allocated on its word alone.
bool inflateExactly(std::string_view stream, uint32_t expected, Bytes* out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::array<char, 4096> chunk;
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = chunk.size() - z.avail_out;
        // Going past the recorded length ends the loop as a data error, so a stream that inflates
        // larger than stated is refused.
        if (out->size() + produced > expected) rc = Z_DATA_ERROR;
        else out->append(chunk.data(), produced);
        // No progress and no end: the stream is cut short.
        if (rc == Z_OK && produced == 0 && z.avail_in == 0) rc = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    // Both a finished stream and the exact length are needed; a stream that ends early leaves out
    // shorter and fails.
    return rc == Z_STREAM_END && out->size() == expected;
}

}  // namespace

Text packByteList(std::string_view data) {
    const Bytes packed = compressWithoutSignature(data);
    Text text;
    // At most three digits per byte plus the two-character separator: five characters each.
    text.reserve(packed.size() * 5);
    for (size_t i = 0; i < packed.size(); ++i) {
        if (i > 0) text += kSeparator;
        text += std::to_string(static_cast<unsigned char>(packed[i]));
    }
    return text;
}

Bytes unpackByteList(std::string_view packed) {
    Text whole;
    for (unsigned char b : kSignature) {
        whole += std::to_string(b);
        whole += kSeparator;
    }
    whole += packed;

    Bytes bytes;
    size_t start = 0;
    while (start <= whole.size()) {
        size_t end = whole.find(kSeparator, start);
        if (end == std::string::npos) end = whole.size();
        // Only the low byte is kept, so a piece reading 300 becomes byte 44.
        bytes += static_cast<char>(textToInt(std::string_view(whole).substr(start, end - start)) & 0xFF);
        start = end + kSeparator.size();
    }

    // A text whose first four parsed bytes differ from the signature, or that has no room for the
    // length, gives empty data.
    if (bytes.size() < 8 || bytes.compare(0, 4, reinterpret_cast<const char*>(kSignature.data()), 4) != 0) {
        return {};
    }
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
    Bytes out;
    if (!inflateExactly(std::string_view(bytes).substr(8), length, &out)) return {};
    return out;
}

}  // namespace velmora
