// Routing of API targets and parsing of Range headers: pure rules, tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_codec.h"
#include "service/range_request.h"
#include "service/target_routing.h"

namespace velmora {
namespace {

// Each case gives the expected kind, the first segments and the route; in the table the kind
// matches the segment count, and the targets refused with Close carry the negative kinds -1 and
// -2.
TEST(TargetRouting, ClassifiesStrippedTargets) {
    struct Case {
        std::string target;  // as GetPath returns it
        int kind;
        std::vector<std::string> segments;  // first three
        TargetRoute route;
    };
    // "/gx/" (4) + 91 + "/sfgxxx" (7) is 102 bytes; stripping drops the leading "/" and leaves
    // 101, one more than the 100-byte target of the last case, which is still redirected.
    const std::string longGx = "/gx/" + std::string(91, 'p') + "/sfgxxx";  // 101 bytes stripped
    const std::vector<Case> cases = {
        {"/gx/demo/sfgx", 3, {"gx", "demo", "sfgx"}, TargetRoute::UpdateQuery},
        {"/gx/demo/sfgx/", 3, {"gx", "demo", "sfgx"}, TargetRoute::UpdateQuery},
        {"/gx//sfgx", 3, {"gx", "", "sfgx"}, TargetRoute::UpdateQuery},
        {"/", 0, {}, TargetRoute::Redirect},
        {"", 0, {}, TargetRoute::Redirect},
        {"/gx", 1, {"gx"}, TargetRoute::Redirect},
        {"/gx/demo", 2, {"gx", "demo"}, TargetRoute::Redirect},
        {"/a", -1, {}, TargetRoute::Close},
        {"/ab", 1, {"ab"}, TargetRoute::Redirect},
        {"///", 0, {}, TargetRoute::Redirect},
        {"////", 2, {"", ""}, TargetRoute::Redirect},
        {"//a", 2, {"", "a"}, TargetRoute::Redirect},
        {"/gx/demo/sfgx/more", 4, {"gx", "demo", "sfgx"}, TargetRoute::Close},
        {"/gx/demo/sfgx?v=1", 3, {"gx", "demo", "sfgx?v=1"}, TargetRoute::UpdateQuery},
        {longGx, -2, {}, TargetRoute::Close},
        {"/" + std::string(100, 'x'), 1, {std::string(100, 'x')}, TargetRoute::Redirect},
    };
    // Guards the length arithmetic, so the -2 case really tests one byte over the limit.
    ASSERT_EQ(stripTarget(longGx).size(), 101u);
    for (const Case& c : cases) {
        // Targets are classified after stripping, so "/gx/demo/sfgx/" and "/gx/demo/sfgx" give the
        // same three segments, and a query stays inside the last segment.
        TargetClass tc = classifyTarget(stripTarget(c.target));
        EXPECT_EQ(tc.kind, c.kind) << c.target;
        EXPECT_EQ(routeOf(tc), c.route) << c.target;
        for (size_t i = 0; i < c.segments.size(); ++i) EXPECT_EQ(tc.segments[i], c.segments[i]) << c.target;
    }
}

TEST(TargetRouting, DecodesProjectNamesToGbk) {
    // Each of the two characters takes two bytes in GBK, so 4 bytes; the cases below rely on this
    // conversion being right.
    const std::string gbkTest = utf8ToGbk("测试");
    ASSERT_EQ(gbkTest.size(), 4u);
    struct Case {
        std::string segment;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"demo", "demo"},
        {"%E6%B5%8B%E8%AF%95", gbkTest},       // percent-encoded UTF-8
        {"%e6%b5%8b%e8%af%95", gbkTest},       // lower-case hex
        {"测试", gbkTest},                     // raw UTF-8
        {"a+b", "a+b"},
        {"a%20b", "a b"},
        {"a%00b", "ab"},                       // a decoded zero is dropped
        {"50%", "50%"},                        // a bare "%" stays
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"%FF", "?"},                          // bad UTF-8 is replaced
        {gbkTest, "????"},                     // raw GBK is not UTF-8
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeProjectName(c.segment), c.want) << c.segment;
}

TEST(TargetRouting, MapsFieldKeysToColumns) {
    EXPECT_EQ(fieldColumnForKey("sfgx"), 3);
    EXPECT_EQ(fieldColumnForKey("zxbbh"), 4);
    EXPECT_EQ(fieldColumnForKey("gxdz"), 5);
    EXPECT_EQ(fieldColumnForKey("gxwj"), 6);
    // Only exact lower-case keys match; a query, a trailing space or a different case gives 0.
    for (const char* bad : {"SFGX", "sfgx?v=1", "", "sfgx ", "gx"}) EXPECT_EQ(fieldColumnForKey(bad), 0) << bad;
}

TEST(RangeParsing, ParsesListsAndSingleRanges) {
    struct Case {
        std::string value;
        bool ok;
        std::vector<std::string> starts;
        std::vector<std::string> ends;
    };
    const std::vector<Case> cases = {
        {"0-499", true, {"0"}, {"499"}},
        {"500-", true, {"500"}, {""}},
        {"-500", true, {""}, {"500"}},
        {"a-b", true, {"a"}, {"b"}},
        {"1-2-3", true, {"1"}, {"2"}},
        {"-", true, {""}, {""}},
        {" 0 - 9", true, {" 0 "}, {" 9"}},
        {"0-99,200-299", true, {"0", "200"}, {"99", "299"}},
        {"0-99,", true, {"0"}, {"99"}},
        {"0-99,abc", false, {"0", ""}, {"99", ""}},
        {"0-99,,5-6", false, {"0", ""}, {"99", ""}},
        {"abc", false, {""}, {""}},
        {"", false, {""}, {""}},
        {",", false, {""}, {""}},
    };
    // The list is checked even when parsing fails: the pairs parsed before a bad item stay,
    // followed by one empty pair for the bad item.
    for (const Case& c : cases) {
        RangeList list;
        // Parts are not trimmed or checked as numbers ("a-b", " 0 - 9"); the end stops at a second
        // dash, and one trailing comma is ignored.
        EXPECT_EQ(parseRangeList(c.value, &list), c.ok) << c.value;
        EXPECT_EQ(list.starts, c.starts) << c.value;
        EXPECT_EQ(list.ends, c.ends) << c.value;
    }
}

}  // namespace
}  // namespace velmora
