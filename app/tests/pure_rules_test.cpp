// Table tests of the pure rules of the program's front ends: text to integer,
// settings and the command line.
#include <gtest/gtest.h>

#include <map>

#include "app/headless_args.h"
#include "app/server_settings.h"
#include "app/text_to_int.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

// textToInt skips leading blanks (tab and ideographic space included) and reads one optional sign.
// It then reads ASCII or full-width digits up to the first other character, so "12 34" gives 12
// and "1０2" gives 102. Text with no digits gives 0, and overflow clamps to the int32 bounds
// instead of wrapping.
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
    // The GBK input is shown as UTF-8 so a failing case is readable.
    for (const Case& c : cases) EXPECT_EQ(textToInt(c.gbk), c.want) << gbkToUtf8(c.gbk);
}

// Settings are read through a lookup function. Here the port, the empty listen address and the
// full-width "５０" limit are stored, and every other key is absent.
TEST(ServerSettings, EmptyStoredValuesKeepTheFormDefaults) {
    std::map<Text, Text> stored = {
        {SettingKeys::port(), "9000"},
        {SettingKeys::listenAddress(), ""},
        {SettingKeys::connectionLimit(), utf8ToGbk("５０")},
    };
    // Absent keys return an empty Text, so an absent key and an empty stored value are handled the
    // same way.
    ServerSettingTexts t = readSettingTexts([&](const Text& key) {
        auto it = stored.find(key);
        return it == stored.end() ? Text() : it->second;
    });
    ServerArguments a = toServerArguments(t);
    EXPECT_EQ(a.port, 9000);
    // The empty stored address keeps the form default, 0.0.0.0.
    EXPECT_EQ(a.listenAddress, "0.0.0.0");
    EXPECT_EQ(a.listenTotal, 10);
    EXPECT_EQ(a.listenThreads, 100);
    EXPECT_EQ(a.workerThreads, 10);
    EXPECT_EQ(a.connectionLimit, 50);
    EXPECT_EQ(a.serverNumber, 1);
    EXPECT_EQ(a.timeout, 5);
    EXPECT_EQ(a.defenceValue, 1);
    EXPECT_EQ(a.checkInterval, 10);
    // The packet limit is kept in KB: the form default of 1200 gives 1200 × 1024 = 1228800 bytes.
    EXPECT_EQ(a.packetLimitBytes, 1200 * 1024);
    EXPECT_EQ(a.gbCharset, 0);
    EXPECT_EQ(SettingKeys::port(), utf8ToGbk("编辑框_服务器配置_工作端口"));
}

// Given straight to toServerArguments, an empty, zero or negative limit falls back to 1024 KB
// (1048576), not to the form's 1200. A value of 1 gives 1024 bytes. 99999999 × 1024 overflows
// int32 and clamps to INT32_MAX.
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
    // Only encoding item 1 turns the GB charset flag on; items 0 and -1 leave it 0.
    for (auto [item, flag] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {-1, 0}}) {
        t.encodingItem = item;
        EXPECT_EQ(toServerArguments(t).gbCharset, flag) << item;
    }
}

// A failed parse returns an empty optional and writes an error that names the offending option.
// Values may follow as the next argument or after "=".
TEST(HeadlessArgs, ParsesOptionsAndRejectsUnknownOnes) {
    std::string err;
    auto a = parseHeadlessArgs({"--headless", "--port", "8081"}, &err);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->headless);
    EXPECT_EQ(a->port, "8081");
    EXPECT_FALSE(a->defaultPort);

    // The port stays as raw text, so the full-width "８１" reaches textToInt and becomes 81.
    a = parseHeadlessArgs({"--headless", "--default-port=8080", "--port=８１"}, &err);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->defaultPort, "8080");
    EXPECT_EQ(textToInt(*a->port), 81);

    a = parseHeadlessArgs({}, &err);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->headless);

    // An option with no value after it is refused, not silently skipped.
    EXPECT_FALSE(parseHeadlessArgs({"--headless", "--port"}, &err));
    EXPECT_NE(err.find("--port"), std::string::npos);
    EXPECT_FALSE(parseHeadlessArgs({"--verbose"}, &err));
    EXPECT_NE(err.find("--verbose"), std::string::npos);

    a = parseHeadlessArgs({"--data-dir", "/srv/数据", "--headless", "--public-dir=/srv/pub"}, &err);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dataDir, "/srv/数据");  // a path stays UTF-8
    EXPECT_EQ(a->publicDir, "/srv/pub");
    // An empty value after "=" is refused for a path option.
    EXPECT_FALSE(parseHeadlessArgs({"--headless", "--data-dir="}, &err));
    EXPECT_NE(err.find("--data-dir"), std::string::npos);
}

// Each --trusted-proxy adds one address or CIDR block; without the option the list is empty, so
// not even loopback is trusted. Prefixes must be 0 to 32 for IPv4 and 0 to 128 for IPv6. Host
// names, ports and comma-joined lists are refused, with the value quoted.
TEST(HeadlessArgs, TrustedProxiesAreRepeatableAndCheckedBeforeAnyStart) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> trusted;    // addresses the list must hold
        std::vector<std::string> untrusted;  // and must not
        std::string named;                   // what a refusal names
    };
    const std::vector<Case> cases = {
        {{"--headless"}, true, {}, {"127.0.0.1", "::1"}, ""},
        {{"--headless", "--trusted-proxy", "127.0.0.1"}, true, {"127.0.0.1"}, {"127.0.0.2", "::1"}, ""},
        {{"--headless", "--trusted-proxy=10.0.0.0/8", "--trusted-proxy", "::1"},
         true, {"10.200.1.1", "::1"}, {"127.0.0.1", "11.0.0.1"}, ""},
        {{"--headless", "--trusted-proxy", "2001:db8::/32"}, true, {"2001:db8:1::1"}, {"2001:db9::1"}, ""},
        {{"--headless", "--trusted-proxy"}, false, {}, {}, "--trusted-proxy"},
        {{"--headless", "--trusted-proxy", "proxy.lan"}, false, {}, {}, "\"proxy.lan\""},
        {{"--headless", "--trusted-proxy", "127.0.0.1/33"}, false, {}, {}, "0 to 32"},
        {{"--headless", "--trusted-proxy", "::1/200"}, false, {}, {}, "0 to 128"},
        {{"--headless", "--trusted-proxy", "127.0.0.1:8080"}, false, {}, {}, "\"127.0.0.1:8080\""},
        {{"--headless", "--trusted-proxy="}, false, {}, {}, "--trusted-proxy"},
        // Two in one value are two options.
        {{"--headless", "--trusted-proxy", "127.0.0.1,::1"}, false, {}, {}, "\"127.0.0.1,::1\""},
    };
    for (const Case& c : cases) {
        std::string err;
        const auto a = parseHeadlessArgs(c.args, &err);
        // ASSERT ends the test at the first case whose acceptance differs, printing its last
        // argument and the error.
        ASSERT_EQ(a.has_value(), c.ok) << c.args.back() << ": " << err;
        if (!a) {
            EXPECT_NE(err.find(c.named), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(a->trustedProxies.empty(), c.trusted.empty()) << c.args.back();
        // The test addresses are all parsable, so the parsed result is dereferenced directly.
        for (const std::string& t : c.trusted) EXPECT_TRUE(a->trustedProxies.contains(*parseIpAddress(t))) << t;
        for (const std::string& t : c.untrusted) EXPECT_FALSE(a->trustedProxies.contains(*parseIpAddress(t))) << t;
    }
}

// The usage text must mention each global option, each project subcommand and its options.
TEST(HeadlessArgs, HelpNamesEveryOptionAndCommand) {
    const std::string help = headlessUsage();
    for (const char* word : {"--headless", "--port", "--default-port", "--data-dir", "--public-dir", "--help",
                             "project list", "--json", "project show", "project add", "project set",
                             "project remove", "--flag", "--version", "--address", "--file", "--rename",
                             "--clear-file", "project history", "project rollback", "--to", "project release",
                             "--percent", "--complete", "--abort", "--trusted-proxy"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace velmora
