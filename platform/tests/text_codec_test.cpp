/*
 * Tests the UTF-8 and GBK converters in both directions. The lenient calls put '?' for what they
 * cannot convert, and the strict calls return no value instead. Known texts, including an empty
 * one and one with a zero byte, must round-trip exactly through all four calls.
 */
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora {
namespace {

struct CodecCase {
    const char* name;
    std::string utf8;
    std::string gbk;
};

TEST(TextCodec, RoundTripsKnownTexts) {
    const CodecCase cases[] = {
        {"ascii", "sfgx", "sfgx"},
        {"empty", "", ""},
        {"test", "\xE6\xB5\x8B\xE8\xAF\x95", "\xB2\xE2\xCA\xD4"},                       // 测试
        {"mixed", "a\xE6\xB5\x8B" "b", "a\xB2\xE2" "b"},                                 // a测b
        {"zero byte", std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToGbk(c.utf8), c.gbk) << c.name;
        EXPECT_EQ(gbkToUtf8(c.gbk), c.utf8) << c.name;
        EXPECT_EQ(utf8ToGbkStrict(c.utf8).value_or("<fail>"), c.gbk) << c.name;
        EXPECT_EQ(gbkToUtf8Strict(c.gbk).value_or("<fail>"), c.utf8) << c.name;
    }
}

TEST(TextCodec, BadSequencesFailStrictAndBecomeQuestionMarks) {
    // A lone continuation byte, a cut-off three-byte sequence, and a UTF-8
    // character that GBK cannot hold (an emoji).
    EXPECT_FALSE(utf8ToGbkStrict("a\x80" "b").has_value());
    EXPECT_EQ(utf8ToGbk("a\x80" "b"), "a?b");
    // A sequence cut off at the end gives one '?' for each leftover byte, two here.
    EXPECT_EQ(utf8ToGbk("a\xE6\xB5"), "a??");
    EXPECT_EQ(utf8ToGbk("\xF0\x9F\x98\x80" "z").back(), 'z');
    EXPECT_FALSE(gbkToUtf8Strict("\xB2").has_value());
    EXPECT_EQ(gbkToUtf8("ok\xB2"), "ok?");
}

// Four threads each convert the same text 2000 times, and every wrong result is counted, so any
// result disturbed by another thread shows as a non-zero count.
TEST(TextCodec, WorksFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (utf8ToGbk("\xE6\xB5\x8B\xE8\xAF\x95") != "\xB2\xE2\xCA\xD4") ++bad;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velmora
