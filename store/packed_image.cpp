#include "store/packed_image.h"

#include <cstring>
#include <memory>

#include "store/le32.h"
#include "store/rle_codec.h"

namespace velmora {
namespace {

// One run packet (3 bytes) unpacks to at most 255 bytes, so no stream of n
// bytes can announce more than this honestly.
constexpr uint64_t kMaxExpansion = 85;

constexpr size_t kInChunk = size_t{1} << 18;
constexpr size_t kOutChunk = size_t{1} << 16;

// Packs the image behind `writer` into out (after its 4-byte length word).
// False when the packed stream grows longer than `limit`.
bool packImage(TableImageWriter& writer, uint8_t mask, uint64_t limit, Bytes& out) {
    auto in = std::make_unique_for_overwrite<char[]>(kInChunk);
    auto packed = std::make_unique_for_overwrite<char[]>(kOutChunk);
    size_t have = 0;
    size_t pw = 0;
    uint64_t total = 0;
    bool ended = false;
    auto flush = [&]() {
        total += pw;
        if (total > limit) return false;
        if (mask != 0)
            for (size_t k = 0; k < pw; ++k) packed[k] = static_cast<char>(packed[k] ^ static_cast<char>(mask));
        out.append(packed.get(), pw);
        pw = 0;
        return true;
    };
    while (true) {
        if (!ended) {
            size_t r = writer.read(in.get() + have, kInChunk - have);
            have += r;
            // The writer fills what it is given unless the image has ended.
            if (have < kInChunk) ended = true;
        }
        size_t start = 0;
        while (true) {
            PackStep step = rlePackSome(in.get() + start, have - start, ended, packed.get() + pw, kOutChunk - pw);
            start += step.consumed;
            pw += step.written;
            if (kOutChunk - pw < kMaxPacket) {
                if (!flush()) return false;
                continue;
            }
            break;
        }
        if (ended && start == have) break;
        std::memmove(in.get(), in.get() + start, have - start);
        have -= start;
    }
    return flush();
}

}  // namespace

std::optional<Bytes> makePackedImage(int32_t rowCount, int32_t fieldCount, const std::vector<Bytes>& cells) {
    std::optional<int32_t> length = tableImageLength(cells);
    if (!length) return std::nullopt;
    const auto imageLength = static_cast<size_t>(*length);
    Bytes out;
    out.reserve(4 + imageLength);
    out.resize(4);
    putLe32(out.data(), *length);
    TableImageWriter packWriter(rowCount, fieldCount, cells);
    const auto mask = static_cast<uint8_t>(static_cast<uint32_t>(*length) & 0xFF);
    if (packImage(packWriter, mask, imageLength - 4, out)) return out;
    // Packing does not pay: a zero word, then the image itself.
    out.assign(4 + imageLength, '\0');
    TableImageWriter plainWriter(rowCount, fieldCount, cells);
    plainWriter.read(out.data() + 4, imageLength);
    return out;
}

std::optional<LoadedTable> readPackedImage(const char* data, size_t n) {
    if (n < 4) return std::nullopt;
    const int32_t length = getLe32(data);
    if (length < 0) return std::nullopt;
    const char* body = data + 4;
    const size_t bodySize = n - 4;
    if (length == 0) {
        TableImageReader reader(bodySize);
        if (!reader.copy(body, bodySize, 0) || !reader.finish()) return std::nullopt;
        return reader.take();
    }
    const auto expected = static_cast<uint64_t>(length);
    if (expected > kMaxExpansion * bodySize) return std::nullopt;
    TableImageReader reader(expected);
    const auto mask = static_cast<uint8_t>(static_cast<uint32_t>(length) & 0xFF);
    if (!rleUnpack(body, bodySize, mask, expected, reader) || !reader.finish()) return std::nullopt;
    return reader.take();
}

}  // namespace velmora
