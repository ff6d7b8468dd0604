// The text helpers of the HTTP client and the API tools, one table each.
#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "tools/cookies.h"
#include "tools/http_client.h"
#include "tools/text_between.h"
#include "tools/url_encode.h"
#include "tools/url_parts.h"

namespace velmora {
namespace {

TEST(TextBetween, Table) {
    // textBetween replaces this placeholder with a double quote in both markers, which lets
    // markers carry quotes.
    const std::string quote = utf8ToGbk("#引号");
    struct Case {
        std::string text, start, end;
        std::size_t startPos;
        bool exactCase;
        std::string expected;
    };
    // In row four, exact case skips "</B>" and ends at the first "</b>". In row five, start
    // position 1 passes the first "<b>". In row nine, the end marker is searched only after the
    // start, so the leading "</b>" is not taken.
    const Case cases[] = {
        {"<b>x</b>", "<b>", "</b>", 0, false, "x"},
        {"<B>x</B>", "<b>", "</b>", 0, false, "x"},   // case ignored
        {"<B>x</B>", "<b>", "</b>", 0, true, ""},     // exact case: no start marker
        {"<b>x</B></b>", "<b>", "</b>", 0, true, "x</B>"},
        {"<b>1</b><b>2</b>", "<b>", "</b>", 1, false, "2"},  // from the start position
        {"<b>1</b>", "<b>", "</b>", 99, false, ""},          // start position past the end
        {"<b>1", "<b>", "</b>", 0, false, ""},               // no end marker
        {"1</b>", "<b>", "</b>", 0, false, ""},              // no start marker
        {"</b><b>x</b>", "<b>", "</b>", 0, false, "x"},      // end searched after the start
        {"<iframe src=\"http://a/b\" rel=\"nofollow\">", "<iframe src=" + quote,
         quote + " rel=" + quote + "nofollow", 0, false, "http://a/b"},
        {"<IFRAME SRC=\"u\" REL=\"NOFOLLOW\">", "<iframe src=" + quote, quote + " rel=" + quote + "nofollow", 0,
         false, "u"},
        {"a\"b\"c", quote, quote, 0, true, "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textBetween(c.text, c.start, c.end, c.startPos, c.exactCase), c.expected)
            << c.text << " | " << c.start << " | " << c.end;
    }
}

TEST(TextBetween, FoldsNoTrailByteOfADoubleByteCharacter) {
    // 0xB0 0x41 and 0xB0 0x61 are two different GBK characters: a search
    // that ignores letter case must not take one for the other.
    const std::string text = "\xB0\x41[x]";
    // Folding treats 0xB0 as a lead byte and copies the byte after it as it is, so the lower-case
    // trail byte cannot match.
    EXPECT_EQ(textBetween(text, "\xB0\x61[", "]"), "");
    EXPECT_EQ(textBetween(text, "\xB0\x41[", "]"), "x");
}

TEST(HeaderValue, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"Location: http://a/b", "http://a/b"},
        {"Location:http://a:8080/b ", "http://a:8080/b"},  // after the first ':' only
        {"X:  \t v \t", "v"},
        {"Location:", ""},
        {"no colon", ""},
    };
    // Only the first colon splits the line, so a port in the value survives, and blanks and tabs
    // around the value are trimmed.
    for (const auto& [line, expected] : cases) EXPECT_EQ(headerValue(line), expected) << line;
}

TEST(HostOf, Table) {
    struct Case {
        std::string url;
        bool registrableOnly, keepPort;
        std::string expected;
    };
    // In these cases, registrableOnly keeps the last two labels (a.b.example.com gives
    // example.com) and leaves a one-label host whole. keepPort appends only a port written in the
    // URL, and the host comes back lower-cased.
    const Case cases[] = {
        {"http://www.Example.com/a", false, false, "www.example.com"},
        {"http://www.example.com:8080/a", false, false, "www.example.com"},
        {"http://www.example.com:8080/a", false, true, "www.example.com:8080"},
        {"http://www.example.com:8080/a", true, true, "example.com:8080"},
        {"http://a.b.example.com", true, false, "example.com"},
        {"http://example.com", true, false, "example.com"},
        {"http://localhost:81", true, true, "localhost:81"},
        {"HTTPS://Secure.example.com/x?y=1", false, false, "secure.example.com"},
        {"www.example.com/a", false, false, "www.example.com"},  // no scheme: http
        {"127.0.0.1:8080", false, true, "127.0.0.1:8080"},
        {"127.0.0.1:8080", false, false, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostOf(c.url, c.registrableOnly, c.keepPort), c.expected)
            << c.url << " " << c.registrableOnly << c.keepPort;
    }
}

TEST(PortOf, Table) {
    // Without a port, the scheme decides the default, and a URL with no scheme counts as http. An
    // empty port after the colon gives 0.
    const std::pair<std::string, int> cases[] = {
        {"http://a.com/x", 80},          {"https://a.com/x", 443},     {"HTTPS://a.com", 443},
        {"a.com", 80},                   {"http://a.com:8080/x", 8080}, {"https://a.com:8443", 8443},
        {"127.0.0.1:8080/gx/demo", 8080}, {"http://a.com:/x", 0},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(portOf(url), expected) << url;
}

TEST(ObjectOf, Table) {
    // The object runs from the first '/' after the host to the end, query included, and is "/"
    // when there is no path.
    const std::pair<std::string, std::string> cases[] = {
        {"http://a.com/a?b=1", "/a?b=1"},
        {"http://a.com", "/"},
        {"http://a.com:8080", "/"},
        {"http://a.com:8080/x/Y?Z=1", "/x/Y?Z=1"},
        {"http://A.com/Path", "/Path"},  // host found ignoring case
        {"a.com/x", "/x"},
        {"https://a.com/", "/"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(objectOf(url), expected) << url;
}

TEST(MergeCookies, Table) {
    struct Case {
        std::string cookies, newCookies;
        std::string merged, newAfter;
    };
    // For "a=1; b=2" with "b=3; c=4", the new pairs come first, then a=1 because its name is not
    // among them; newCookies loses its blanks and becomes "b=3;c=4". In row six, "a=1 2" becomes
    // "a=12" because every blank is removed.
    const Case cases[] = {
        {"a=1; b=2", "b=3; c=4", "b=3; c=4; a=1", "b=3;c=4"},
        {"a=1; b=2", "a=deleted", "b=2", "a=deleted"},
        {"", "", "", ""},
        {"a=1", "", "a=1", ""},
        {"", "x=1", "x=1", "x=1"},
        {"a=1 2; b", "b=9", "b=9; a=12", "b=9"},  // every blank goes; an item without '=' is named whole
        {"A=1", "a=2", "a=2; A=1", "a=2"},        // names compare in exact case
        {"a=1;", "b=2", "b=2; a=1", "b=2"},       // empty items are no cookies
    };
    for (const Case& c : cases) {
        std::string cookies = c.cookies;
        std::string newCookies = c.newCookies;
        mergeCookies(cookies, newCookies);
        EXPECT_EQ(cookies, c.merged) << c.cookies << " + " << c.newCookies;
        EXPECT_EQ(newCookies, c.newAfter) << c.cookies << " + " << c.newCookies;
    }
}

TEST(CompleteRequestHeaders, Table) {
    const std::string url = "http://a.com/x";
    struct Case {
        std::string headers, cookies, expected;
    };
    // Referer, Accept, Accept-Language and Content-Type lines are appended in that order when
    // missing, joined by CRLF with none at the end. A caller's line of the same exact name keeps
    // its value and its default is skipped. Cookie comes last, and only when cookies are not
    // empty.
    const Case cases[] = {
        {"", "",
         "Referer: http://a.com/x\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
         "Content-Type: application/x-www-form-urlencoded"},
        {"X-A: 1", "a=1; b=2",
         "X-A: 1\r\nReferer: http://a.com/x\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nCookie: a=1; b=2"},
        {"Referer: r\r\nAccept: text/html\r\nAccept-Language: en\r\nContent-Type: text/plain", "",
         "Referer: r\r\nAccept: text/html\r\nAccept-Language: en\r\nContent-Type: text/plain"},
        // Names are looked for in exact case.
        {"accept: text/html", "",
         "accept: text/html\r\nReferer: http://a.com/x\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
         "Content-Type: application/x-www-form-urlencoded"},
    };
    for (const Case& c : cases) EXPECT_EQ(completeRequestHeaders(c.headers, url, c.cookies), c.expected) << c.headers;
}

TEST(UrlEncode, Table) {
    struct Case {
        std::string text;
        bool keepUnreserved, asUtf8;
        std::string expected;
    };
    // In these cases, letters, digits, '-' and '.' stay as they are when keepUnreserved is set,
    // while '_', '~' and the reserved signs are escaped. asUtf8 chooses between escaping the UTF-8
    // form and the GBK bytes, and the hex digits are upper case.
    const Case cases[] = {
        {utf8ToGbk("测试"), true, true, "%E6%B5%8B%E8%AF%95"},
        {utf8ToGbk("测试"), true, false, "%B2%E2%CA%D4"},  // the GBK bytes
        {"a b", true, true, "a%20b"},
        {"a_b", true, true, "a%5Fb"},
        {"AZaz09-.~", true, true, "AZaz09-.%7E"},
        {"a-1", false, true, "%61%2D%31"},
        {"", true, true, ""},
        {"/?&=%", true, true, "%2F%3F%26%3D%25"},
    };
    for (const Case& c : cases) EXPECT_EQ(urlEncode(c.text, c.keepUnreserved, c.asUtf8), c.expected) << c.text;
}

}  // namespace
}  // namespace velmora
