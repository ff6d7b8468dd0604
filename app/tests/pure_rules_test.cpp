// Table tests of the pure rules of the update service: text to integer,
// target classification, project-name decoding, range parsing, settings and
// the command line.
#include <gtest/gtest.h>

#include <map>

#include "app/headless_args.h"
#include "app/range_request.h"
#include "app/server_settings.h"
#include "app/target_routing.h"
#include "app/text_to_int.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

TEST(TextToInt, FollowsTheSettingsRule) {
    struct Case {
        std::string gbk;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {"8080", 8080},
        {"  42abc", 42},
        {"\t-17", -17},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"12 34", 12},
        {utf8ToGbk("８０８０"), 8080},         // full-width digits
        {utf8ToGbk("1０2"), 102},              // mixed widths
        {utf8ToGbk("　９"), 9},                // ideographic space is a blank
        {utf8ToGbk("测试"), 0},
        {"99999999999", INT32_MAX},            // saturates instead of wrapping
        {"-99999999999", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"\xA3", 0},                           // lone lead byte at the end
    };
    for (const Case& c : cases) EXPECT_EQ(textToInt(c.gbk), c.want) << gbkToUtf8(c.gbk);
}

TEST(TargetRouting, ClassifiesStrippedTargets) {
    struct Case {
        std::string target;  // as GetPath returns it
        int kind;
        std::vector<std::string> segments;  // first three
    };
    const std::string longGx = "/gx/" + std::string(91, 'p') + "/sfgxxx";  // 101 bytes stripped
    const std::vector<Case> cases = {
        {"/gx/demo/sfgx", 3, {"gx", "demo", "sfgx"}},
        {"/gx/demo/sfgx/", 3, {"gx", "demo", "sfgx"}},
        {"/gx//sfgx", 3, {"gx", "", "sfgx"}},
        {"/", 0, {}},
        {"", 0, {}},
        {"/gx", 1, {"gx"}},
        {"/gx/demo", 2, {"gx", "demo"}},
        {"/a", -1, {}},
        {"/ab", 1, {"ab"}},
        {"///", 0, {}},
        {"////", 2, {"", ""}},
        {"//a", 2, {"", "a"}},
        {"/gx/demo/sfgx/more", 4, {"gx", "demo", "sfgx"}},
        {"/gx/demo/sfgx?v=1", 3, {"gx", "demo", "sfgx?v=1"}},
        {longGx, -2, {}},
        {"/" + std::string(100, 'x'), 1, {std::string(100, 'x')}},
    };
    ASSERT_EQ(stripTarget(longGx).size(), 101u);
    for (const Case& c : cases) {
        TargetClass tc = classifyTarget(stripTarget(c.target));
        EXPECT_EQ(tc.kind, c.kind) << c.target;
        for (size_t i = 0; i < c.segments.size(); ++i) EXPECT_EQ(tc.segments[i], c.segments[i]) << c.target;
    }
}

TEST(TargetRouting, DecodesProjectNamesToGbk) {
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
    for (const Case& c : cases) {
        RangeList list;
        EXPECT_EQ(parseRangeList(c.value, &list), c.ok) << c.value;
        EXPECT_EQ(list.starts, c.starts) << c.value;
        EXPECT_EQ(list.ends, c.ends) << c.value;
    }
}

TEST(ServerSettings, EmptyStoredValuesKeepTheFormDefaults) {
    std::map<Text, Text> stored = {
        {SettingKeys::port(), "9000"},
        {SettingKeys::listenAddress(), ""},
        {SettingKeys::connectionLimit(), utf8ToGbk("５０")},
    };
    ServerSettingTexts t = readSettingTexts([&](const Text& key) {
        auto it = stored.find(key);
        return it == stored.end() ? Text() : it->second;
    });
    ServerArguments a = toServerArguments(t);
    EXPECT_EQ(a.port, 9000);
    EXPECT_EQ(a.listenAddress, "0.0.0.0");
    EXPECT_EQ(a.listenTotal, 10);
    EXPECT_EQ(a.listenThreads, 100);
    EXPECT_EQ(a.workerThreads, 10);
    EXPECT_EQ(a.connectionLimit, 50);
    EXPECT_EQ(a.serverNumber, 1);
    EXPECT_EQ(a.timeout, 5);
    EXPECT_EQ(a.defenceValue, 1);
    EXPECT_EQ(a.checkInterval, 10);
    EXPECT_EQ(a.packetLimitBytes, 1200 * 1024);
    EXPECT_EQ(a.gbCharset, 0);
    EXPECT_EQ(SettingKeys::port(), utf8ToGbk("编辑框_服务器配置_工作端口"));
}

TEST(ServerSettings, PacketLimitAndEncodingChoice) {
    struct Case {
        std::string packet;
        int32_t bytes;
    };
    for (const Case& c : std::vector<Case>{{"", 1048576}, {"0", 1048576}, {"-3", 1048576}, {"1200", 1228800},
                                           {"1", 1024}, {"99999999", INT32_MAX}}) {
        ServerSettingTexts t = defaultSettingTexts();
        t.packetLimit = c.packet;
        EXPECT_EQ(toServerArguments(t).packetLimitBytes, c.bytes) << c.packet;
    }
    ServerSettingTexts t = defaultSettingTexts();
    for (auto [item, flag] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {-1, 0}}) {
        t.encodingItem = item;
        EXPECT_EQ(toServerArguments(t).gbCharset, flag) << item;
    }
}

TEST(HeadlessArgs, ParsesOptionsAndRejectsUnknownOnes) {
    std::string err;
    auto a = parseHeadlessArgs({"--headless", "--port", "8081"}, &err);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->headless);
    EXPECT_EQ(a->port, "8081");
    EXPECT_FALSE(a->defaultPort);

    a = parseHeadlessArgs({"--headless", "--default-port=8080", "--port=８１"}, &err);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->defaultPort, "8080");
    EXPECT_EQ(textToInt(*a->port), 81);

    a = parseHeadlessArgs({}, &err);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->headless);

    EXPECT_FALSE(parseHeadlessArgs({"--headless", "--port"}, &err));
    EXPECT_NE(err.find("--port"), std::string::npos);
    EXPECT_FALSE(parseHeadlessArgs({"--verbose"}, &err));
    EXPECT_NE(err.find("--verbose"), std::string::npos);

    a = parseHeadlessArgs({"--data-dir", "/srv/数据", "--headless", "--public-dir=/srv/pub"}, &err);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dataDir, "/srv/数据");  // a path stays UTF-8
    EXPECT_EQ(a->publicDir, "/srv/pub");
    EXPECT_FALSE(parseHeadlessArgs({"--headless", "--data-dir="}, &err));
    EXPECT_NE(err.find("--data-dir"), std::string::npos);
}

TEST(HeadlessArgs, HelpNamesEveryOptionAndCommand) {
    const std::string help = headlessUsage();
    for (const char* word : {"--headless", "--port", "--default-port", "--data-dir", "--public-dir", "--help",
                             "project list", "--json", "project show", "project add", "project set",
                             "project remove", "--flag", "--version", "--address", "--file", "--rename",
                             "--clear-file"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace velmora
