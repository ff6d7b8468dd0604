// Whose address a request speaks for: numeric addresses, the trusted
// proxy list, and the forwarding headers only a trusted proxy is believed
// on. Tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/answer_accounting.h"
#include "service/client_address.h"
#include "service/ip_address.h"
#include "service/proxy_list.h"

namespace velmora {
namespace {

// Compares addresses through their formatted text, so expectations are written in canonical form.
std::string textOf(const IpAddress& a) { return std::string(formatIpAddress(a).view()); }

TEST(IpAddressText, ReadsOnlyPlainNumericAddresses) {
    struct Case {
        std::string text;
        bool ok;
        std::string canonical;  // when ok
        bool v4;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", true, "192.0.2.7", true},
        {"0.0.0.0", true, "0.0.0.0", true},
        {"255.255.255.255", true, "255.255.255.255", true},
        {"2001:db8::7", true, "2001:db8::7", false},
        {"2001:DB8:0:0::7", true, "2001:db8::7", false},
        {"::1", true, "::1", false},
        {"::", true, "::", false},
        // A dual-stack socket's IPv4 peer is the IPv4 address.
        {"::ffff:192.0.2.7", true, "192.0.2.7", true},
        {"::FFFF:c000:0207", true, "192.0.2.7", true},
        {"", false, "", false},
        {"192.0.2", false, "", false},
        {"192.0.2.256", false, "", false},
        {"01.2.3.4", false, "", false},
        {"192.0.2.7:8080", false, "", false},
        {"[2001:db8::7]", false, "", false},
        {"[2001:db8::7]:443", false, "", false},
        {"fe80::1%eth0", false, "", false},
        {" 192.0.2.7", false, "", false},
        {"192.0.2.7 ", false, "", false},
        {"unknown", false, "", false},
        {"localhost", false, "", false},
        {"0x7f.0.0.1", false, "", false},
        {std::string("192.0.2.7\0x", 11), false, "", false},
        {"1111:2222:3333:4444:5555:6666:7777:8888:9999", false, "", false},
        {std::string(200, '1'), false, "", false},
    };
    for (const Case& c : cases) {
        const std::optional<IpAddress> a = parseIpAddress(c.text);
        // ASSERT stops at the first wrong parse outcome, because the lines below dereference the
        // result.
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!a) continue;
        EXPECT_EQ(textOf(*a), c.canonical) << c.text;
        EXPECT_EQ(a->v4, c.v4) << c.text;
        EXPECT_EQ(a->octets().size(), c.v4 ? 4u : 16u) << c.text;
        // Every spelling of one address is one address.
        EXPECT_EQ(parseIpAddress(c.canonical), a) << c.text;
    }
}

TEST(ProxyRanges, ParseAddressesAndNetworksAndRefuseTheRest) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> inside;
        std::vector<std::string> outside;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1", "::7f00:1"}},
        {"10.0.0.0/8", true, {"10.0.0.0", "10.255.255.255", "10.1.2.3"}, {"11.0.0.0", "9.255.255.255"}},
        // Bits beyond the network's are ignored.
        {"10.1.2.3/8", true, {"10.200.0.1"}, {"11.1.2.3"}},
        {"192.0.2.128/25", true, {"192.0.2.128", "192.0.2.255"}, {"192.0.2.127", "192.0.3.128"}},
        {"192.0.2.7/32", true, {"192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
        {"0.0.0.0/0", true, {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
        {"::1", true, {"::1"}, {"::2", "127.0.0.1"}},
        {"2001:db8::/32", true, {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
         {"2001:db9::", "2001:db7:ffff::"}},
        {"2001:db8::/127", true, {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
        {"::/0", true, {"::1", "2001:db8::1"}, {"127.0.0.1", "0.0.0.0"}},
        {"fd00::/8", true, {"fdff::1"}, {"fc00::1"}},
        {"127.0.0.1/33", false, {}, {}},
        {"::1/129", false, {}, {}},
        {"127.0.0.1/", false, {}, {}},
        {"127.0.0.1/x", false, {}, {}},
        {"127.0.0.1/-1", false, {}, {}},
        {"127.0.0.1/+8", false, {}, {}},
        {"127.0.0.1/0008", false, {}, {}},
        {"127.0.0.1/8/8", false, {}, {}},
        {"/8", false, {}, {}},
        {"", false, {}, {}},
        {"localhost", false, {}, {}},
        {"proxy.example/24", false, {}, {}},
        {"127.0.0.1:80", false, {}, {}},
        {"[::1]", false, {}, {}},
    };
    for (const Case& c : cases) {
        std::string why;
        const std::optional<ProxyRange> r = parseProxyRange(c.text, &why);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!r) {
            // The refusal names what was given.
            EXPECT_NE(why.find("\"" + c.text + "\""), std::string::npos) << why;
            continue;
        }
        // The inside and outside lists hold only valid addresses, so the parse result is
        // dereferenced without a check.
        for (const std::string& a : c.inside) EXPECT_TRUE(r->contains(*parseIpAddress(a))) << c.text << " " << a;
        for (const std::string& a : c.outside) EXPECT_FALSE(r->contains(*parseIpAddress(a))) << c.text << " " << a;
    }
}

TEST(ProxyRanges, ListTakesBlanksAndCommasBetweenEntries) {
    struct Case {
        std::string text;
        bool ok;
        size_t ranges;
        std::string named;  // the entry a refusal names
    };
    // Entries may be separated by commas, blanks, tabs or CR LF, and empty entries are skipped. A
    // single bad entry refuses the whole list, and the refusal names that entry.
    const std::vector<Case> cases = {
        {"", true, 0, ""},
        {"  ,, ", true, 0, ""},
        {"127.0.0.1", true, 1, ""},
        {"127.0.0.1, 10.0.0.0/8 ::1", true, 3, ""},
        {"127.0.0.1,10.0.0.0/8\t::1\r\n", true, 3, ""},
        {"127.0.0.1, proxy.lan", false, 0, "\"proxy.lan\""},
        {"10.0.0.0/40 127.0.0.1", false, 0, "\"10.0.0.0/40\""},
    };
    for (const Case& c : cases) {
        std::string why;
        const std::optional<ProxyList> list = ProxyList::parse(c.text, &why);
        ASSERT_EQ(list.has_value(), c.ok) << c.text;
        if (list) {
            EXPECT_EQ(list->ranges().size(), c.ranges) << c.text;
            // empty() must agree with the number of ranges, including lists made only of
            // separators.
            EXPECT_EQ(list->empty(), c.ranges == 0) << c.text;
        } else {
            EXPECT_NE(why.find(c.named), std::string::npos) << why;
        }
    }
}

// A head as the server stores it: request line and header lines.
std::string head(const std::vector<std::string>& headers) {
    // There is no trailing CRLF, and the Host line always comes first, so each header given is
    // added as a further CRLF-separated line.
    std::string h = "GET /gx/demo/sfgx HTTP/1.1\r\nHost: updates.example";
    for (const std::string& line : headers) h += "\r\n" + line;
    return h;
}

TEST(ClientAddress, ForwardedAddressIsBelievedFromTrustedProxiesOnly) {
    std::string why;
    // The list is known to parse, so it is dereferenced without a check.
    const ProxyList proxies = *ProxyList::parse("127.0.0.1 10.0.0.0/8 2001:db8::/32", &why);
    struct Case {
        std::string what;
        std::string peer;
        std::vector<std::string> headers;
        std::string client;
        bool forwarded;
    };
    const std::vector<Case> cases = {
        {"no header", "127.0.0.1", {}, "127.0.0.1", false},
        {"untrusted peer", "192.0.2.1", {"X-Forwarded-For: 203.0.113.9"}, "192.0.2.1", false},
        {"untrusted peer, X-Real-IP", "192.0.2.1", {"X-Real-IP: 203.0.113.9"}, "192.0.2.1", false},
        {"neighbour of a trusted address", "127.0.0.2", {"X-Forwarded-For: 203.0.113.9"}, "127.0.0.2", false},
        {"one hop", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9"}, "203.0.113.9", true},
        {"network of proxies", "10.9.8.7", {"X-Forwarded-For: 203.0.113.9"}, "203.0.113.9", true},
        {"IPv6 proxy", "2001:db8::5", {"X-Forwarded-For: 203.0.113.9"}, "203.0.113.9", true},
        {"a client's own entry stays left", "127.0.0.1", {"X-Forwarded-For: 198.51.100.7, 203.0.113.9"},
         "203.0.113.9", true},
        {"trusted hops are passed", "127.0.0.1", {"X-Forwarded-For: 198.51.100.7, 203.0.113.9, 10.0.0.5,10.0.0.6"},
         "203.0.113.9", true},
        {"every hop trusted: the leftmost", "127.0.0.1", {"X-Forwarded-For: 10.0.0.7, 10.0.0.5"}, "10.0.0.7", true},
        {"lines are one list", "127.0.0.1", {"X-Forwarded-For: 198.51.100.7", "X-Forwarded-For: 203.0.113.9, 10.0.0.5"},
         "203.0.113.9", true},
        {"trusted hops across lines", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9", "X-Forwarded-For: 10.0.0.5"},
         "203.0.113.9", true},
        {"garbage left of the client is never read", "127.0.0.1", {"X-Forwarded-For: <script>, 203.0.113.9"},
         "203.0.113.9", true},
        {"any letter case of the name", "127.0.0.1", {"x-forwarded-for: 203.0.113.9"}, "203.0.113.9", true},
        {"blanks around items", "127.0.0.1", {"X-Forwarded-For:\t198.51.100.7 ,\t203.0.113.9 "}, "203.0.113.9", true},
        {"IPv6 client, short form", "127.0.0.1", {"X-Forwarded-For: 2A00:1450:0:0::1"}, "2a00:1450::1", true},
        {"IPv4 client as IPv6", "127.0.0.1", {"X-Forwarded-For: ::ffff:203.0.113.9"}, "203.0.113.9", true},
        {"IPv4 peer as IPv6", "::ffff:127.0.0.1", {"X-Forwarded-For: 203.0.113.9"}, "203.0.113.9", true},
        {"with a port", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9:4711"}, "127.0.0.1", false},
        {"bracketed", "127.0.0.1", {"X-Forwarded-For: [2a00:1450::1]"}, "127.0.0.1", false},
        {"unknown", "127.0.0.1", {"X-Forwarded-For: unknown"}, "127.0.0.1", false},
        {"empty value", "127.0.0.1", {"X-Forwarded-For:"}, "127.0.0.1", false},
        {"empty last item", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9,"}, "127.0.0.1", false},
        {"garbage between client and proxy", "127.0.0.1", {"X-Forwarded-For: 203.0.113.9, junk, 10.0.0.5"},
         "127.0.0.1", false},
        {"a name", "127.0.0.1", {"X-Forwarded-For: client.example"}, "127.0.0.1", false},
        {"X-Real-IP", "127.0.0.1", {"X-Real-IP: 203.0.113.9"}, "203.0.113.9", true},
        {"X-Real-IP with blanks", "127.0.0.1", {"X-Real-IP:   203.0.113.9  "}, "203.0.113.9", true},
        {"X-Forwarded-For before X-Real-IP", "127.0.0.1",
         {"X-Real-IP: 198.51.100.7", "X-Forwarded-For: 203.0.113.9"}, "203.0.113.9", true},
        {"a garbled X-Forwarded-For is not replaced by X-Real-IP", "127.0.0.1",
         {"X-Forwarded-For: unknown", "X-Real-IP: 203.0.113.9"}, "127.0.0.1", false},
        {"two X-Real-IP lines", "127.0.0.1", {"X-Real-IP: 203.0.113.9", "X-Real-IP: 198.51.100.7"}, "127.0.0.1",
         false},
        {"X-Real-IP list", "127.0.0.1", {"X-Real-IP: 203.0.113.9, 198.51.100.7"}, "127.0.0.1", false},
        {"X-Real-IP garbage", "127.0.0.1", {"X-Real-IP: -"}, "127.0.0.1", false},
        {"a longer name is another header", "127.0.0.1", {"X-Forwarded-For-Original: 203.0.113.9"}, "127.0.0.1",
         false},
        {"a header only in the target is none", "127.0.0.1", {"Referer: /?X-Forwarded-For: 203.0.113.9"},
         "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        // Every case is run twice: first with the trusted list, then, below, with no proxies at
        // all.
        const ClientAddress got = clientAddressOf(c.peer, head(c.headers), proxies);
        EXPECT_EQ(textOf(got.address), c.client) << c.what;
        EXPECT_EQ(got.forwarded, c.forwarded) << c.what;
        // Without any trusted proxy the headers never count.
        const ClientAddress plain = clientAddressOf(c.peer, head(c.headers), ProxyList());
        EXPECT_EQ(plain.address, *parseIpAddress(c.peer)) << c.what;
        EXPECT_FALSE(plain.forwarded) << c.what;
    }
    // A peer text that is no address (never from the engine) gives no client.
    EXPECT_EQ(textOf(clientAddressOf("", head({"X-Forwarded-For: 203.0.113.9"}), proxies).address), "0.0.0.0");
}

TEST(ClientAddress, AccessLogWritesTheForwardedClientOrThePeerAsItWas) {
    std::string why;
    const ProxyList proxies = *ProxyList::parse("127.0.0.1", &why);
    struct Case {
        std::string peer;
        std::string header;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "X-Forwarded-For: 198.51.100.7, 2A00:1450::0:1", "2a00:1450::1"},
        {"127.0.0.1", "X-Forwarded-For: bogus", "127.0.0.1"},
        {"192.0.2.1", "X-Forwarded-For: 203.0.113.9", "192.0.2.1"},
        {"", "X-Forwarded-For: 203.0.113.9", ""},
    };
    for (const Case& c : cases) {
        // The User-Agent line follows the forwarding header, so every case also checks that the
        // agent is read from a later line.
        const std::string h = head({c.header, "User-Agent: probe/1"});
        AnswerOutcome outcome;
        outcome.status = 200;
        outcome.requestHead = h;
        outcome.peerAddress = c.peer;
        const AccessRecord r = accessRecordOf(outcome, 0, proxies);
        EXPECT_EQ(r.clientAddress, c.logged) << c.header;
        EXPECT_EQ(r.userAgent, "probe/1");
    }
}

}  // namespace
}  // namespace velmora
