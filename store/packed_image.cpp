#include "store/packed_image.h"

#include <algorithm>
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
constexpr size_t kOutChunk = size_t{1} << 18;

// Runs the packer over the image behind `writer` (imageLength bytes),
// handing each full output chunk (and the last one) to `emit`; stops when
// emit returns false. Small images get small buffers.
template <class Emit>
bool packImage(TableImageWriter& writer, uint64_t imageLength, Emit emit) {
    // The input buffer holds the whole image, or enough for many packets, so
    // that the packer always makes progress.
    const size_t inCap = static_cast<size_t>(std::min<uint64_t>(kInChunk, imageLength + 1));
    const size_t outCap = static_cast<size_t>(std::min<uint64_t>(kOutChunk, imageLength + 2 * kMaxPacket));
    auto in = std::make_unique_for_overwrite<char[]>(inCap);
    auto out = std::make_unique_for_overwrite<char[]>(outCap);
    size_t have = 0;
    size_t used = 0;
    bool ended = false;
    while (true) {
        if (!ended) {
            have += writer.read(in.get() + have, inCap - have);
            // The writer fills what it is given unless the image has ended.
            if (have < inCap) ended = true;
        }
        size_t start = 0;
        while (true) {
            PackStep step = rlePackSome(in.get() + start, have - start, ended, out.get() + used, outCap - used);
            start += step.consumed;
            used += step.written;
            if (outCap - used < kMaxPacket) {
                if (!emit(out.get(), used)) return false;
                used = 0;
                continue;
            }
            break;
        }
        if (ended && start == have) break;
        std::memmove(in.get(), in.get() + start, have - start);
        have -= start;
    }
    return used == 0 || emit(out.get(), used);
}

uint8_t maskOf(int32_t imageLength) {
    return static_cast<uint8_t>(static_cast<uint32_t>(imageLength) & 0xFF);
}

}  // namespace

std::optional<PackedImagePlan> planPackedImage(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells) {
    std::optional<int32_t> length = tableImageLength(cells);
    if (!length) return std::nullopt;
    PackedImagePlan plan;
    plan.imageLength = *length;
    // The packed form is kept when 4 + packed length <= L.
    const uint64_t limit = static_cast<uint64_t>(*length) - 4;
    uint64_t packedLength = 0;
    TableImageWriter writer(rowCount, fieldCount, cells);
    plan.packed = packImage(writer, static_cast<uint64_t>(*length), [&](const char*, size_t n) {
        packedLength += n;
        return packedLength <= limit;
    });
    plan.size = 4 + (plan.packed ? packedLength : static_cast<uint64_t>(*length));
    return plan;
}

bool streamPackedImage(const PackedImagePlan& plan, int32_t rowCount, int32_t fieldCount,
                       const std::vector<Cell>& cells, const PackedImageSink& sink) {
    char word[4];
    putLe32(word, plan.packed ? plan.imageLength : 0);
    if (!sink(word, 4)) return false;
    TableImageWriter writer(rowCount, fieldCount, cells);
    if (plan.packed) {
        const uint8_t mask = maskOf(plan.imageLength);
        return packImage(writer, static_cast<uint64_t>(plan.imageLength), [&](char* piece, size_t n) {
            xorBytes(piece, n, mask);
            return sink(piece, n);
        });
    }
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(kInChunk, static_cast<uint64_t>(plan.imageLength)));
    auto chunk = std::make_unique_for_overwrite<char[]>(cap);
    while (size_t n = writer.read(chunk.get(), cap))
        if (!sink(chunk.get(), n)) return false;
    return true;
}

std::optional<Bytes> makePackedImage(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells) {
    std::optional<PackedImagePlan> plan = planPackedImage(rowCount, fieldCount, cells);
    if (!plan) return std::nullopt;
    Bytes out;
    out.reserve(plan->size);
    streamPackedImage(*plan, rowCount, fieldCount, cells, [&out](char* piece, size_t n) {
        out.append(piece, n);
        return true;
    });
    return out;
}

namespace {

// Reads exactly n bytes unless the source ends or fails first.
bool readExactly(PackedImageSource& source, char* dst, size_t n) {
    while (n > 0) {
        ptrdiff_t got = source.read(dst, n);
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Feeds the rest of the source to `feed` in chunks; false when the source
// fails, gives more than `size` bytes, or feed refuses.
template <class Feed>
bool pump(PackedImageSource& source, uint64_t size, Feed feed) {
    // One byte more than expected shows a source that runs past its size.
    const size_t cap = static_cast<size_t>(std::min<uint64_t>(kInChunk, size + 1));
    auto chunk = std::make_unique_for_overwrite<char[]>(cap);
    uint64_t total = 0;
    while (true) {
        ptrdiff_t got = source.read(chunk.get(), cap);
        if (got < 0) return false;
        if (got == 0) return true;
        total += static_cast<uint64_t>(got);
        if (total > size || !feed(chunk.get(), static_cast<size_t>(got))) return false;
    }
}

class MemorySource : public PackedImageSource {
public:
    MemorySource(const char* data, size_t n) : data_(data), left_(n) {}
    ptrdiff_t read(char* dst, size_t cap) override {
        const size_t take = cap < left_ ? cap : left_;
        std::memcpy(dst, data_, take);
        data_ += take;
        left_ -= take;
        return static_cast<ptrdiff_t>(take);
    }

private:
    const char* data_;
    size_t left_;
};

}  // namespace

std::optional<LoadedTable> readPackedImage(PackedImageSource& source, uint64_t size) {
    char word[4];
    if (size < 4 || !readExactly(source, word, 4)) return std::nullopt;
    const int32_t length = getLe32(word);
    if (length < 0) return std::nullopt;
    const uint64_t bodySize = size - 4;
    if (length == 0) {
        TableImageReader reader(bodySize, cellBudgetFor(size));
        const bool fed = pump(source, bodySize, [&reader](const char* piece, size_t n) {
            return reader.copy(piece, n, 0);
        });
        if (!fed || !reader.finish()) return std::nullopt;
        return reader.take();
    }
    const auto expected = static_cast<uint64_t>(length);
    if (expected > kMaxExpansion * bodySize) return std::nullopt;
    TableImageReader reader(expected, cellBudgetFor(size));
    RleUnpacker<TableImageReader> unpacker(maskOf(length), expected, reader);
    const bool fed = pump(source, bodySize, [&unpacker](const char* piece, size_t n) {
        return unpacker.feed(piece, n);
    });
    if (!fed || !unpacker.finish() || !reader.finish()) return std::nullopt;
    return reader.take();
}

std::optional<LoadedTable> readPackedImage(const char* data, size_t n) {
    MemorySource source(data, n);
    return readPackedImage(source, n);
}

}  // namespace velmora
