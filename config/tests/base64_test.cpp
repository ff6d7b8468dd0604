/*
 * Checks base64Encode and base64Decode in both directions against fixed vectors and a long input
 * covering every byte value, which must encode as one line and decode back, and checks that
 * decoding refuses a set of malformed texts.
 */
#include "config/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes, encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xB7\xFE\xCE\xF1\xC6\xF7", "t/7O8cb3"},  // GBK 服务器: both '+'/'/' side of the alphabet
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded).value_or("<bad>"), c.bytes) << c.encoded;
    }
    std::string all;
    // Seven is odd, so i * 7 taken as a char runs through all 256 byte values; 768 bytes is a
    // multiple of 3, so the encoding has no padding.
    for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i * 7);
    const Bytes encoded = base64Encode(all);
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos) << "one line";
    EXPECT_EQ(base64Decode(encoded).value_or("<bad>"), all);
}

TEST(Base64, RefusesMalformedText) {
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v!A==", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=", "Zm 9v",
                            "Zm9v\r\n"})
        EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace velmora
