/*
 * Checks the accessors that read values out of a stored request head. A table of heads runs each
 * value accessor and compares its exact output. headField is checked for a case-insensitive lookup
 * that matches only at the start of a header line. headPath is checked for the target after the
 * method. Absent, bare or unmatched fields come back empty, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "http/request_head.h"

namespace velmora {
namespace {

// The stored head ends without "\r\n" after its last line.
TEST(RequestHead, CutsValuesByTheLiteralRules) {
    // Each case pairs one accessor with a head and the exact text it must return, so a change in
    // where an accessor starts or stops its search shows up as a failing row.
    struct Case {
        const char* what;
        // A plain function pointer, so every accessor in the table must have the signature
        // Text(std::string_view).
        Text (*accessor)(std::string_view);
        std::string head;
        const char* value;
    };
    // Lower-case "host" and "content-type" find nothing, while lower-case "range" is matched.
    // Range drops its "bytes=" prefix, so "bytes=0-99" gives "0-99", and another unit such as
    // "items=" gives an empty value.
    const Case cases[] = {
        {"host", headHost, "GET / HTTP/1.1\r\nHost: a.b\r\nX: 1", "a.b"},
        {"host absent", headHost, "GET / HTTP/1.1\r\nX: 1", ""},
        {"host unanchored", headHost, "GET /Hostlist HTTP/1.1\r\nHost: a", "st HTTP/1.1"},
        {"host case", headHost, "GET / HTTP/1.1\r\nhost: x", ""},
        {"host last line", headHost, "GET / HTTP/1.1\r\nHost: end", "end"},
        // The search for the line end starts at the value: a bare "Host:" runs on.
        {"host bare", headHost, "GET / HTTP/1.1\r\nHost:\r\nX: 1", "\nX: 1"},
        {"cookie spaces removed", headCookie, "GET / HTTP/1.1\r\nCookie: a=1; b=2\r\nX: y", "a=1;b=2"},
        {"cookie last line", headCookie, "GET / HTTP/1.1\r\nCookie: a=1; b=2", "a=1;b=2"},
        {"cookie bare", headCookie, "GET / HTTP/1.1\r\nCookie:\r\nX: y", ""},
        {"user agent keeps space", headUserAgent, "GET / HTTP/1.1\r\nUser-Agent: X\r\nA: b", " X"},
        {"user agent last line", headUserAgent, "GET / HTTP/1.1\r\nUser-Agent: X", " X"},
        {"if-none-match", headIfNoneMatch, "GET / HTTP/1.1\r\nIf-None-Match: \"abc\"\r\nA: b", "abc"},
        {"if-none-match last", headIfNoneMatch, "GET / HTTP/1.1\r\nIf-None-Match: \"abc\"", "abc"},
        {"if-none-match short", headIfNoneMatch, "GET / HTTP/1.1\r\nIf-None-Match: \"", ""},
        {"referer", headReferer, "GET / HTTP/1.1\r\nReferer: http://x/\r\nA: b", "http://x/"},
        {"referer last line", headReferer, "GET / HTTP/1.1\r\nReferer: http://x/", "http://x/"},
        {"referer bare", headReferer, "GET / HTTP/1.1\r\nReferer:", ""},
        {"content type", headContentType, "POST / HTTP/1.1\r\nContent-Type: text/plain", "text/plain"},
        {"content type case", headContentType, "POST / HTTP/1.1\r\ncontent-type: x", ""},
        {"content type empty head", headContentType, "", ""},
        {"range", headRange, "GET / HTTP/1.1\r\nRange: bytes=0-99\r\nA: b", "0-99"},
        {"range last", headRange, "GET / HTTP/1.1\r\nRange: bytes=500-", "500-"},
        {"range absent", headRange, "GET / HTTP/1.1\r\nA: b", ""},
        {"range lower case", headRange, "GET / HTTP/1.1\r\nrange: bytes=1-2", "1-2"},
        {"range other unit", headRange, "GET / HTTP/1.1\r\nRange: items=1-2", ""},
        {"range in the target", headRange, "GET /Range:%20bytes=1- HTTP/1.1\r\nA: b", ""},
    };
    // The case name is streamed into the failure message so a failing row identifies itself.
    for (const Case& c : cases) EXPECT_EQ(c.accessor(c.head), c.value) << c.what;
}

// The lookups with "accept" and "X-TOKEN" show the name is matched regardless of case.
TEST(RequestHead, FieldByName) {
    const std::string head = "GET / HTTP/1.1\r\nX-Token: t1\r\nAccept: */*";
    EXPECT_EQ(headField(head, "X-Token"), "t1");
    EXPECT_EQ(headField(head, "Accept"), "*/*");
    EXPECT_EQ(headField(head, "accept"), "*/*");
    EXPECT_EQ(headField(head, "X-TOKEN"), "t1");
    // A name inside the request line or inside another line's value is no header.
    EXPECT_EQ(headField("GET /X-Token:1 HTTP/1.1\r\nA: X-Token: 2", "X-Token"), "");
    // Spaces and tabs around the value are trimmed, so "\t padded " gives "padded".
    EXPECT_EQ(headField("GET / HTTP/1.1\r\nX-Token:\t padded \r\nB: 1", "X-Token"), "padded");
    EXPECT_EQ(headField(head, ""), "");
    EXPECT_EQ(headField(head, "Missing"), "");
}

TEST(RequestHead, PathAfterTheMethod) {
    // The head may end anywhere: "GET /x" with no version still yields "/x", "GET " with nothing
    // after the space yields empty, and "PUT" or lower-case "get" yield empty.
    const std::pair<const char*, const char*> cases[] = {
        {"GET /gx/a/b HTTP/1.1\r\nHost: x", "/gx/a/b"},
        {"GET /x", "/x"},
        {"POST /p?q=1 HTTP/1.1", "/p?q=1"},
        {"HEAD /h%20x HTTP/1.1", "/h%20x"},
        {"PUT /x HTTP/1.1", ""},
        {"get /x HTTP/1.1", ""},
        {"GET ", ""},
        {"", ""},
    };
    // Each head is streamed as context so a failing row names its input.
    for (const auto& [head, path] : cases) EXPECT_EQ(headPath(head), path) << head;
}

}  // namespace
}  // namespace velmora
