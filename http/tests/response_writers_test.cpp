// The exact bytes of every writer, how a flush cuts them, and what a writer
// replaces.
#include <gtest/gtest.h>

#include <regex>

#include "http/http_date.h"
#include "http/response_builder.h"
#include "http/tests/layer_fixture.h"

namespace velmora::testing {
namespace {

// Replaces the value of every Date and Last-Modified line by "D" after
// checking its form.
std::string withoutDates(std::string response) {
    // Static so the pattern is compiled once. A date that is not in the fixed "Www, dd Mmm yyyy
    // hh:mm:ss GMT" form is left unchanged and makes the comparison fail.
    static const std::regex date(
        "(Date|Last-Modified): [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    // "$1" keeps the header name, so the normalized lines read "Date: D" and "Last-Modified: D"
    // and stay distinguishable.
    return std::regex_replace(response, date, "$1: D\r\n");
}

// Runs writers inside the GET callback of the fixture's single connection and compares the exact
// bytes that the following flush sends.
class Writers : public LayerTest {
protected:
    // Runs `write` inside the GET callback and returns what the flush sent.
    Bytes respond(const std::function<void(int32_t, int32_t)>& write, const char* request = "GET / HTTP/1.1\r\n\r\n") {
        // Clearing the recorded sends first makes io.all() return only this request's output,
        // since the same connection serves every call.
        io.sends.clear();
        // write is captured by reference and lives only during this call, so answer is reset after
        // deliver to keep a later delivery from calling it.
        answer = [&](Event& e) { write(e.slot, e.socket); };
        deliver(request);
        answer = nullptr;
        return io.all();
    }
};

// In the expected output, the cookie with empty text produces no Set-Cookie line. The second field
// being 0 or -3 adds no expires part, and an empty path becomes "path=/".
TEST_F(Writers, SendOkLayouts) {
    const std::vector<CookieSpec> cookies = {{"a=1", 0, ""}, {"", 5, "/x"}, {"b=2", -3, "/p"}};
    struct Case {
        const char* what;
        std::function<void(HttpServer&, int32_t, int32_t)> write;
        const char* expected;
    };
    // In "cache and tag", 10 becomes max-age=600 (10 × 60), and the tag is quoted in ETag with a
    // Last-Modified line added. In the download case the header is spelled "Content-type" and the
    // type becomes application/octet-stream.
    const Case cases[] = {
        {"plain", [](HttpServer& s, int32_t slot, int32_t sock) { s.SendOk(slot, sock, "abc", "html"); },
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/html\r\nServer: VRLN/1.00\r\n\r\nabc"},
        {"cache and tag",
         [](HttpServer& s, int32_t slot, int32_t sock) { s.SendOk(slot, sock, "abc", "png", 10, "v1"); },
         "HTTP/1.1 200 OK\r\nDate: D\r\nCache-Control: max-age=600\r\nETag: \"v1\"\r\nLast-Modified: D\r\n"
         "Content-Length: 3\r\nContent-Type: image/png\r\nServer: VRLN/1.00\r\n\r\nabc"},
        {"cookies, download name, extra line",
         [&](HttpServer& s, int32_t slot, int32_t sock) {
             s.SendOk(slot, sock, "zz", "html", 0, "", cookies, "x.zip", "X-A: 1");
         },
         "HTTP/1.1 200 OK\r\nDate: D\r\nX-A: 1\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2; path=/p\r\n"
         "Content-Length: 2\r\nContent-type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=x.zip\r\nServer: VRLN/1.00\r\n\r\nzz"},
    };
    // Date lines vary with the clock, so every response is normalized by withoutDates before the
    // exact comparison.
    for (const Case& c : cases) {
        EXPECT_EQ(withoutDates(respond([&](int32_t slot, int32_t sock) { c.write(server, slot, sock); })), c.expected)
            << c.what;
    }
}

TEST_F(Writers, SendOkWithCharsetAndServerName) {
    // The output of this configuration shows "iis/7.0" as the Server line and ";charset=gb2312"
    // appended to text/html.
    setUpLayer(true, "iis/7.0", 1);
    EXPECT_EQ(withoutDates(respond([&](int32_t slot, int32_t sock) { server.SendOk(slot, sock, "abc", "html"); })),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/html;charset=gb2312\r\n"
              "Server: iis/7.0\r\n\r\nabc");
    // A HEAD request never carries the charset, the date or the body.
    EXPECT_EQ(respond([&](int32_t slot, int32_t sock) { server.SendOk(slot, sock, "abc", "html", 10, "t"); },
                      "HEAD / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nServer: iis/7.0\r\nContent-Length: 3\r\nContent-Type: text/html\r\n\r\n");
}

TEST_F(Writers, EmptyServerNameBecomesTheDefaultInTheCallersVariable) {
    Text name;
    // The name is passed by reference and comes back holding the default, and the packet limit
    // defaults to 1048576 bytes.
    server.SetOptions({}, {}, {}, {}, {}, {}, 0, name);
    EXPECT_EQ(name, "VRLN/1.00");
    EXPECT_EQ(server.record()->packetLimit, 1048576);
}

TEST_F(Writers, RedirectsAndOtherResponses) {
    const std::vector<CookieSpec> cookie = {{"s=1", 0, ""}};
    struct Case {
        std::function<void(HttpServer&, int32_t, int32_t)> write;
        const char* expected;
    };
    // Header order differs from writer to writer, for example Set-Cookie before Location in 302
    // and after Content-Type in 304, so each case compares the exact bytes.
    const Case cases[] = {
        {[&](HttpServer& s, int32_t a, int32_t b) { s.SendFound(a, b, "/n", cookie); },
         "HTTP/1.1 302 Object moved\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nSet-Cookie: s=1; path=/\r\n"
         "Location: /n\r\nContent-Type: text/html\r\n\r\n"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendMovedPermanently(a, b, "/m"); },
         "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nLocation: /m\r\n"
         "Content-Type: text/html\r\n\r\n"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendSeeOther(a, b, "/s"); },
         "HTTP/1.1 303 See Other\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nLocation: /s\r\n"
         "Content-Type: text/html\r\n\r\n"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendTemporaryRedirect(a, b, "/t"); },
         "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nLocation: /t\r\n"
         "Content-Type: text/html\r\n\r\n"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendContinue(a, b); },
         "HTTP/1.1 100 Continue\r\nContent-Type: text/html\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\n\r\n"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendServerError(a, b, "bad"); },
         "HTTP/1.1 500 Internal Server Error\r\nServer: VRLN/1.00\r\nContent-Length: 3\r\n"
         "Content-Type: text/html\r\n\r\nbad"},
        {[&](HttpServer& s, int32_t a, int32_t b) { s.SendNotModified(a, b, cookie); },
         "HTTP/1.1 304 Not Modified\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nSet-Cookie: s=1; path=/\r\n"
         "Content-Length: 0\r\n\r\n"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendNotFound(a, b, "none"); },
         "HTTP/1.1 404 Not Found\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\nnone"},
        {[](HttpServer& s, int32_t a, int32_t b) { s.SendRaw(a, b, std::string_view("\0raw", 4)); },
         "\0raw"},
    };
    for (const Case& c : cases) {
        // A C string starting with NUL reads as empty, so the raw case is rebuilt with an explicit
        // length of 4 to keep the NUL.
        const std::string expected = c.expected[0] ? c.expected : std::string("\0raw", 4);
        EXPECT_EQ(respond([&](int32_t slot, int32_t sock) { c.write(server, slot, sock); }), expected);
    }
}

// A body after the head of a HEAD response would be read by the client as
// the start of its next response.
TEST_F(Writers, HeadRequestsGetNoBodyFromAnyWriter) {
    const char* head = "HEAD / HTTP/1.1\r\n\r\n";
    // The HEAD answer keeps the Content-Length of the body it omits: 4 for "none".
    EXPECT_EQ(respond([&](int32_t slot, int32_t sock) { server.SendNotFound(slot, sock, "none"); }, head),
              "HTTP/1.1 404 Not Found\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(respond([&](int32_t slot, int32_t sock) { server.SendServerError(slot, sock, "bad"); }, head),
              "HTTP/1.1 500 Internal Server Error\r\nServer: VRLN/1.00\r\nContent-Length: 3\r\n"
              "Content-Type: text/html\r\n\r\n");
    // The next GET gets its body again.
    EXPECT_EQ(respond([&](int32_t slot, int32_t sock) { server.SendNotFound(slot, sock, "none"); }),
              "HTTP/1.1 404 Not Found\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\nnone");
}

TEST_F(Writers, LargeBodyIsSentInPiecesOf81920) {
    const std::string body(200000, 'b');
    respond([&](int32_t slot, int32_t sock) { server.SendOk(slot, sock, body, "bin"); });
    // The head's length is whatever the response holds beyond the 200000-byte body.
    const size_t head = io.all().size() - body.size();
    ASSERT_EQ(io.sends.size(), 3u);
    EXPECT_EQ(io.sends[0].size(), 81920u);
    EXPECT_EQ(io.sends[1].size(), 81920u);
    // With a head of h bytes, the last piece is 200000 + h - 163840, that is 36160 + h.
    EXPECT_EQ(io.sends[2].size(), 200000 + head - 2 * 81920);
    EXPECT_EQ(io.all().substr(head), body);
    // All three pieces go to the socket of the request.
    EXPECT_EQ(io.sockets, (std::vector<int32_t>{kSocket, kSocket, kSocket}));
    // A response of exactly 200000 bytes: 81920 + 81920 + 36160.
    const std::string raw(200000, 'r');
    respond([&](int32_t slot, int32_t sock) { server.SendRaw(slot, sock, raw); });
    ASSERT_EQ(io.sends.size(), 3u);
    EXPECT_EQ(io.sends[0].size(), 81920u);
    EXPECT_EQ(io.sends[1].size(), 81920u);
    EXPECT_EQ(io.sends[2].size(), 36160u);
    EXPECT_EQ(io.all(), raw);
}

TEST_F(Writers, AFailedPieceAbandonsTheRestAndClearsThePending) {
    // With failAfter 1, only the first send succeeds. After the failure, the pending bytes and
    // their kind are reset, so nothing is resent.
    io.failAfter = 1;
    respond([&](int32_t slot, int32_t sock) { server.SendOk(slot, sock, std::string(200000, 'b'), "bin"); });
    EXPECT_EQ(io.sends.size(), 2u);  // the second piece failed, no third
    EXPECT_EQ(state().pending, "");
    EXPECT_EQ(state().pendingKind, kNothingPending);
}

// Both writers store the response before the flush; the later one overwrites the stored response,
// so only "second" leaves.
TEST_F(Writers, SecondWriterReplacesTheFirst) {
    EXPECT_EQ(respond([&](int32_t slot, int32_t sock) {
                  server.SendNotFound(slot, sock, "first");
                  server.SendRaw(slot, sock, "second");
              }),
              "second");
}

TEST_F(Writers, BadSlotStoresNothing) {
    // Slots 0, -1 and 11 are rejected: writers return 0, and readers return empty or 0. The final
    // call on kSlot shows the same write succeeding with 1.
    EXPECT_EQ(server.SendOk(0, kSocket, "x", "html"), 0);
    EXPECT_EQ(server.SendRaw(-1, kSocket, "x"), 0);
    EXPECT_EQ(server.SendFound(11, kSocket, "/"), 0);  // above the connection limit
    EXPECT_EQ(server.GetPath(0, 0, 1), "");
    EXPECT_EQ(server.GetConnValue(0), 0);
    EXPECT_EQ(server.ClearRequestHead(0, 0, 1), 0);
    EXPECT_EQ(server.SendOk(kSlot, kSocket, "x", "html"), 1);
}

TEST(ResponseBuilder, CookieExpiryUsesTheCookieDate) {
    // The expected expiry is 30 minutes after the fixed clock, and the cookie date uses dashes
    // ("04-Mar-2024") where the Date line uses spaces.
    const ResponseContext ctx{"N", false, 0, 1709593689};
    const CookieSpec cookies[] = {{"k=v", 30, "/a"}};
    Bytes out;
    appendCookieLines(out, ctx, cookies);
    EXPECT_EQ(out, "Set-Cookie: k=v; expires=Mon, 04-Mar-2024 23:38:09 GMT; path=/a\r\n");
}

TEST(ResponseBuilder, DateLineOfAFixedClock) {
    // The third context field, 8 here and 0 in the cookie test, moves the Date line eight hours
    // past the fixed clock. An empty body gives Content-Length 0, and "txt" maps to text/plain.
    const ResponseContext ctx{"N", false, 8, 1709593689};
    Bytes out;
    buildOk(out, ctx, false, "", "txt", {});
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nDate: Tue, 05 Mar 2024 07:08:09 GMT\r\nContent-Length: 0\r\n"
              "Content-Type: text/plain\r\nServer: N\r\n\r\n");
}

TEST_F(Writers, AccessorsOfTheConnection) {
    // Two pipelined requests: their heads are stored as numbers 1 and 2, and the POST body "ab" is
    // kept for GetPostData.
    deliver("GET / HTTP/1.1\r\nHost: h\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nab");
    int32_t length = -5, received = -5;
    Bytes part = "untouched";
    // A socket that does not match the connection returns false and leaves every output argument
    // untouched.
    EXPECT_FALSE(server.GetPostData(kSlot, kSocket + 1, length, received, part));
    EXPECT_EQ(length, -5);
    EXPECT_EQ(part, "untouched");
    EXPECT_TRUE(server.GetPostData(kSlot, kSocket, length, received, part));
    EXPECT_EQ(part, "ab");
    // The two heads are stored apart.
    EXPECT_EQ(server.GetPath(kSlot, kSocket, 1), "/");
    EXPECT_EQ(server.GetPath(kSlot, kSocket, 2), "/p");
    EXPECT_EQ(server.ClearRequestHead(kSlot, kSocket, 3), 1);
    EXPECT_EQ(server.GetHost(kSlot, 1), "h");
    EXPECT_EQ(server.ClearRequestHead(kSlot, kSocket, 1), 1);
    // After head 1 is cleared, reading it returns empty.
    EXPECT_EQ(server.GetRequestHead(kSlot, 1), "");
    Text range = "kept";
    // No Range header was sent, so the result is empty and the out-argument keeps "kept".
    EXPECT_EQ(server.GetRange(kSlot, kSocket, &range), "");
    EXPECT_EQ(range, "kept");
    Text address;
    int32_t port = 0, socket = 0;
    server.GetPeer(kSlot, address, &port, &socket);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 40000);
    EXPECT_EQ(socket, kSocket);
    // RepeatCountA returns how many times the key was seen before for this address: 0, 1, 2, then
    // 0 for a new key. RepeatCountB keeps a separate count.
    EXPECT_EQ(server.RepeatCountA(kSlot, "k", address), 0);
    EXPECT_EQ(server.RepeatCountA(kSlot, "k", address), 1);
    EXPECT_EQ(server.RepeatCountA(kSlot, "k", address), 2);
    EXPECT_EQ(server.RepeatCountA(kSlot, "other", address), 0);
    EXPECT_EQ(server.RepeatCountB(kSlot, "k", address), 0);
    EXPECT_EQ(server.GetSpareCounter(kSlot), 0);
    // Maps a MIME type back to its extension, the reverse of "png" becoming image/png in SendOk.
    EXPECT_EQ(server.ExtensionForType("image/png"), "png");
}

}  // namespace
}  // namespace velmora::testing
