// The packed byte list of the password setting: its exact form, round trips,
// and texts that must unpack to nothing rather than to garbage.
#include <gtest/gtest.h>

#include "app/packed_byte_list.h"
#include "app/window_session.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

TEST(PackedByteList, PackedFormIsLengthThenZlibStreamInDecimal) {
    // "a": length 1 (little-endian), zlib header 0x78 0x9C, then the stream.
    const Text packed = packByteList("a");
    EXPECT_EQ(packed.rfind("1%u0%u0%u0%u120%u156%u", 0), 0u) << packed;
    EXPECT_EQ(packed.find("%u%u"), std::string::npos);
    EXPECT_NE(packed.substr(packed.size() - 2), "%u");
    EXPECT_EQ(packed.find_first_not_of("0123456789%u"), std::string::npos);
}

TEST(PackedByteList, RoundTrips) {
    const std::vector<Bytes> cases = {
        "a",
        "secret",
        "50%off%u",                          // the separator's own characters
        utf8ToGbk("数据库密码"),              // GBK bytes
        Bytes("\0\x01\xFF", 3),              // any byte
        Bytes(5000, 'x'),                    // longer than one inflate chunk
    };
    for (const Bytes& data : cases) {
        SCOPED_TRACE(data.substr(0, 20));
        EXPECT_EQ(unpackByteList(packByteList(data)), data);
    }
}

TEST(PackedByteList, TextsThatDoNotUnpackGiveNothing) {
    const Text good = packByteList("secret");
    Text badStream = good;
    badStream.replace(badStream.find("%u120%u156"), 10, "%u120%u157");  // header checksum broken
    Text wrongLength = good;
    wrongLength.replace(0, 1, "7");  // records 7 bytes, inflates to 6
    Text hugeLength = good;
    hugeLength.replace(0, 9, "255%u255%u255%u255");  // 4 GiB claimed, must not be trusted
    const std::vector<std::pair<std::string, Text>> cases = {
        {"empty", ""},
        {"plain password", "secret"},
        {"too short", "1%u0%u0"},
        {"cut stream", good.substr(0, good.size() / 2)},
        {"broken header", badStream},
        {"wrong length", wrongLength},
        {"huge length", hugeLength},
    };
    for (const auto& [why, text] : cases) {
        SCOPED_TRACE(why);
        EXPECT_EQ(unpackByteList(text), "");
    }
}

TEST(PasswordSetting, EveryNonEmptyPasswordTravelsPackedAndComesBack) {
    for (const std::string plain : {"pw", "50%", "%u", "密码%"}) {
        SCOPED_TRACE(plain);
        const Text stored = passwordForSave(utf8ToGbk(plain));
        EXPECT_NE(stored, utf8ToGbk(plain));
        EXPECT_EQ(gbkToUtf8(passwordFromStore(stored)), plain);
    }
    EXPECT_EQ(passwordForSave(""), "");
    EXPECT_EQ(passwordFromStore(""), "");
    // A plain text left in the file by hand does not unpack.
    EXPECT_EQ(passwordFromStore("secret"), "");
}

}  // namespace
}  // namespace velmora
