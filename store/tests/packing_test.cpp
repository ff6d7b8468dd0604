// The byte-level pieces of the database file: run-length packing, the
// packed image with its mask, and RC4.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "store/le32.h"
#include "store/packed_image.h"
#include "store/rc4.h"
#include "store/rle_codec.h"
#include "store/table_image.h"
#include "store_fixture.h"

namespace velmora {
namespace {

using testing::hexBytes;

struct PackCase {
    const char* name;
    Bytes input;
    Bytes packed;
};

TEST(RunLengthPacking, PacksKnownInputsExactly) {
    const PackCase cases[] = {
        {"run then literal", hexBytes("41 41 41 41 42"), hexBytes("00 04 41 01 42")},
        {"literal then run", hexBytes("41 42 43 44 44 44"), hexBytes("03 41 42 43 00 03 44")},
        {"run of 300", Bytes(300, '\x7E'), hexBytes("00 FF 7E 00 2D 7E")},
        {"run of 255", Bytes(255, 'v'), hexBytes("00 FF 76")},
        {"two equal bytes stay literal", hexBytes("41 41"), hexBytes("02 41 41")},
        {"literal stops before three equal", hexBytes("41 42 42 42"), hexBytes("01 41 00 03 42")},
        {"zeros", Bytes(4, '\0'), hexBytes("00 04 00")},
        {"empty", Bytes(), Bytes()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rlePack(c.input), c.packed) << c.name;
        Bytes back;
        BytesSink sink{back};
        EXPECT_TRUE(rleUnpack(c.packed.data(), c.packed.size(), 0, c.input.size(), sink)) << c.name;
        EXPECT_EQ(back, c.input) << c.name;
    }
}

TEST(RunLengthPacking, SplitsLongLiterals) {
    Bytes input;
    for (int i = 0; i < 300; ++i) input.push_back(static_cast<char>(i % 2 == 0 ? i / 2 : 200 + i % 7));
    Bytes packed = rlePack(input);
    ASSERT_EQ(packed.size(), 302u);
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), 255);
    EXPECT_EQ(static_cast<uint8_t>(packed[256]), 45);
    EXPECT_EQ(packed.substr(1, 255), input.substr(0, 255));
}

// The packing algorithm one byte at a time, as documented; the packer tests
// eight positions at once and must give exactly these packets.
Bytes bytewisePack(const Bytes& s) {
    Bytes out;
    size_t p = 0;
    const size_t n = s.size();
    while (p < n) {
        size_t k = 1;
        while (p + k < n && s[p + k] == s[p] && k < 255) ++k;
        if (k >= 3) {
            out += {'\0', static_cast<char>(k), s[p]};
            p += k;
            continue;
        }
        size_t countAt = out.size();
        out.push_back(0);
        size_t m = 0;
        while (true) {
            if (n - (p + m) >= 3 && s[p + m] == s[p + m + 1] && s[p + m] == s[p + m + 2]) break;
            out.push_back(s[p + m]);
            ++m;
            if (m == 255 || p + m == n) break;
        }
        out[countAt] = static_cast<char>(m);
        p += m;
    }
    return out;
}

TEST(RunLengthPacking, MatchesTheBytewiseAlgorithm) {
    // Small alphabets make pairs, triples and runs at every offset within a word.
    std::mt19937 rng(5);
    for (unsigned alphabet : {2u, 3u, 5u, 256u}) {
        for (size_t length : {1u, 2u, 3u, 9u, 10u, 11u, 17u, 254u, 255u, 256u, 257u, 263u, 600u, 5000u}) {
            for (int round = 0; round < 20; ++round) {
                Bytes data;
                while (data.size() < length) {
                    char b = static_cast<char>(rng() % alphabet);
                    data.append(rng() % 8 == 0 ? rng() % 300 + 1 : 1, b);
                }
                data.resize(length);
                const Bytes packed = rlePack(data);
                ASSERT_EQ(packed, bytewisePack(data)) << "alphabet " << alphabet << " length " << length;
                Bytes back;
                BytesSink sink{back};
                ASSERT_TRUE(rleUnpack(packed.data(), packed.size(), 0, data.size(), sink));
                ASSERT_EQ(back, data);
            }
        }
    }
}

TEST(RunLengthPacking, RefusesDamagedStreams) {
    struct Damaged {
        const char* name;
        Bytes stream;
        uint64_t expected;
    };
    const Damaged cases[] = {
        {"run header cut after 00", hexBytes("00"), 3},
        {"run header cut after count", hexBytes("00 03"), 3},
        {"literal cut short", hexBytes("05 41 42"), 5},
        {"run overruns L", hexBytes("00 05 41"), 4},
        {"literal overruns L", hexBytes("03 41 42 43"), 2},
        {"stream falls short of L", hexBytes("02 41 42"), 3},
    };
    for (const auto& c : cases) {
        Bytes out;
        BytesSink sink{out};
        EXPECT_FALSE(rleUnpack(c.stream.data(), c.stream.size(), 0, c.expected, sink)) << c.name;
        EXPECT_LE(out.size(), c.expected) << c.name;
    }
}

TEST(RunLengthPacking, UnpacksStreamsSplitAnywhere) {
    // A stream read from a file arrives in pieces that cut packets anywhere.
    std::mt19937 rng(9);
    Bytes data;
    while (data.size() < 1500) data.append(rng() % 3 == 0 ? rng() % 280 + 1 : 1, static_cast<char>(rng() % 4));
    const uint8_t mask = 0x5C;
    Bytes stream = rlePack(data);
    xorBytes(stream.data(), stream.size(), mask);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Bytes out;
        BytesSink sink{out};
        RleUnpacker<BytesSink> unpacker(mask, data.size(), sink);
        ASSERT_TRUE(unpacker.feed(stream.data(), cut)) << cut;
        ASSERT_TRUE(unpacker.feed(stream.data() + cut, stream.size() - cut)) << cut;
        ASSERT_TRUE(unpacker.finish()) << cut;
        ASSERT_EQ(out, data) << cut;
    }
    Bytes out;
    BytesSink sink{out};
    RleUnpacker<BytesSink> byteByByte(mask, data.size(), sink);
    for (char b : stream) ASSERT_TRUE(byteByByte.feed(&b, 1));
    EXPECT_TRUE(byteByByte.finish());
    EXPECT_EQ(out, data);
    // Cut one byte short, the stream ends inside a packet or short of its length.
    Bytes shortOut;
    BytesSink shortSink{shortOut};
    RleUnpacker<BytesSink> cutShort(mask, data.size(), shortSink);
    EXPECT_TRUE(cutShort.feed(stream.data(), stream.size() - 1));
    EXPECT_FALSE(cutShort.finish());
}

// Data with runs of every length from 1 to 300 mixed with noise, so that runs
// and literals straddle every chunk boundary of the streaming packer.
Bytes structuredData(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        size_t runLength = rng() % 300 + 1;
        out.append(runLength, static_cast<char>(rng() % 4));
        size_t noise = rng() % 400;
        for (size_t i = 0; i < noise; ++i) out.push_back(static_cast<char>(rng()));
    }
    out.resize(size);
    return out;
}

TEST(PackedImage, StreamingPackerMatchesPackingTheWholeImage) {
    // Images just around the packer's 256 KiB input chunk and one several
    // chunks long: the stored stream must equal the whole image packed in one
    // go and masked with L mod 256, and must read back.
    for (size_t imageLength : {262143u, 262144u, 262145u, 1300001u}) {
        std::vector<Cell> cells = {"big", hexBytes("0B 00 00 00"), structuredData(imageLength - 31, 7)};
        std::optional<Bytes> packed = makePackedImage(3, 1, cells);
        ASSERT_TRUE(packed);
        Bytes image = tableImageOf(3, 1, cells);
        ASSERT_EQ(image.size(), imageLength);
        ASSERT_EQ(getLe32(packed->data()), static_cast<int32_t>(imageLength));
        Bytes expected = rlePack(image);
        for (char& b : expected) b = static_cast<char>(b ^ static_cast<char>(imageLength % 256));
        EXPECT_EQ(packed->substr(4), expected) << imageLength;

        std::optional<LoadedTable> back = readPackedImage(packed->data(), packed->size());
        ASSERT_TRUE(back) << imageLength;
        EXPECT_EQ(back->cells, cells) << imageLength;
    }
}

TEST(PackedImage, MaskIsLengthModulo256) {
    // The cell sizes make images of exactly 512 bytes and of 513 bytes.
    for (size_t imageLength : {512u, 513u}) {
        const size_t cellLength = imageLength - 12 - 4 - 4 - 4 - 1 - 4;
        std::vector<Cell> cells = {"A", hexBytes("03 00 00 00"), Bytes(cellLength, 'z')};
        Bytes image = tableImageOf(3, 1, cells);
        ASSERT_EQ(image.size(), imageLength);
        std::optional<Bytes> packed = makePackedImage(3, 1, cells);
        ASSERT_TRUE(packed);
        Bytes stream = rlePack(image);
        for (char& b : stream) b = static_cast<char>(b ^ static_cast<char>(imageLength % 256));
        EXPECT_EQ(packed->substr(4), stream) << imageLength;
        if (imageLength % 256 == 0) {
            EXPECT_EQ(packed->substr(4), rlePack(image));
        }
    }
}

TEST(PackedImage, StoresImageUnpackedWhenPackingDoesNotPay) {
    std::mt19937 rng(3);
    Bytes noise;
    for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>(rng()));
    std::vector<Cell> cells = {"n", hexBytes("00 00 00 00"), noise};
    std::optional<Bytes> packed = makePackedImage(3, 1, cells);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->substr(0, 4), Bytes(4, '\0'));
    EXPECT_EQ(packed->substr(4), tableImageOf(3, 1, cells));
}

TEST(PackedImage, PackedFormIsKeptWhenItIsNoLongerThanTheImage) {
    // The packed form is kept when 4 + packed length <= L, also at equality;
    // one byte more and the image is stored as it is. Non-repeating bytes
    // cost the packer a count byte per 255, and each byte of a run shortens
    // the difference by one, so growing the run meets both cases.
    std::optional<std::vector<Cell>> tie;
    std::optional<std::vector<Cell>> oneOver;
    for (size_t run = 3; run < 255 && !(tie && oneOver); ++run) {
        Bytes data;
        for (size_t i = 0; i < 2000; ++i) data.push_back(static_cast<char>(i * 7 % 251));
        data.append(run, 'r');
        std::vector<Cell> cells = {"A", hexBytes("03 00 00 00"), data};
        const Bytes image = tableImageOf(3, 1, cells);
        const size_t candidate = 4 + rlePack(image).size();
        if (candidate == image.size() && !tie) tie = cells;
        if (candidate == image.size() + 1 && !oneOver) oneOver = cells;
    }
    ASSERT_TRUE(tie && oneOver);
    for (const auto& [name, cells, packed] : {std::tuple{"4 + packed == L", *tie, true},
                                              std::tuple{"4 + packed == L + 1", *oneOver, false}}) {
        const Bytes image = tableImageOf(3, 1, cells);
        std::optional<Bytes> stored = makePackedImage(3, 1, cells);
        ASSERT_TRUE(stored) << name;
        EXPECT_EQ(getLe32(stored->data()), packed ? static_cast<int32_t>(image.size()) : 0) << name;
        EXPECT_EQ(stored->size(), packed ? image.size() : 4 + image.size()) << name;
        std::optional<LoadedTable> back = readPackedImage(stored->data(), stored->size());
        ASSERT_TRUE(back) << name;
        EXPECT_EQ(back->cells, cells) << name;
    }
}

TEST(Rc4, MatchesPublishedVectors) {
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"Key", "Plaintext", "BB F3 16 E8 D9 40 AF 0A D3"},
        {"Wiki", "pedia", "10 21 BF 04 20"},
        {"Secret", "Attack at dawn", "45 A0 1F 64 5F C3 5B 38 35 52 54 4B 9B F5"},
    };
    for (const auto& v : vectors) {
        Bytes data = v.plain;
        Rc4(v.key).apply(data.data(), data.size());
        EXPECT_EQ(data, hexBytes(v.cipher)) << v.key;
        // Deciphering is the same operation, and pieces continue the keystream.
        Rc4 again(v.key);
        again.apply(data.data(), 2);
        again.apply(data.data() + 2, data.size() - 2);
        EXPECT_EQ(data, Bytes(v.plain)) << v.key;
    }
}

}  // namespace
}  // namespace velmora
