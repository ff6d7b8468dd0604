// HttpClient against a small server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tools/http_client.h"
#include "tools/tests/loopback_http_server.h"

namespace velmora {
namespace {

using test::httpResponse;
using test::LoopbackHttpServer;
using test::ReceivedRequest;

// The three headers the client is expected to add after its Referer line when the caller gives
// none of them. There is no CRLF at the end, so the completed header block ends without one.
const std::string kDefaultHeaders =
    "Accept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded";

// Wraps a fixed response in a handler that ignores the request. The string is captured by value,
// so the handler does not depend on the caller's argument staying alive.
LoopbackHttpServer::Handler answer(std::string response) {
    return [response](const ReceivedRequest&) { return response; };
}

TEST(HttpClient, GetCompletesTheHeadersAndReturnsBodyAndRawHeaders) {
    LoopbackHttpServer server(answer(httpResponse("200 OK", "X-Tag: t\r\n", "hello")));
    HttpClient client;

    struct Case {
        std::string url, requestLine;
    };
    // Three URL shapes must give the same kind of request. They are a full URL with a query, a
    // bare host whose object becomes "/", and a host:port without a scheme that still reaches the
    // server's port.
    const Case cases[] = {
        {server.url("/a?b=1"), "GET /a?b=1 HTTP/1.1"},
        {server.url(""), "GET / HTTP/1.1"},  // no path: the object is "/"
        {"127.0.0.1:" + std::to_string(server.port()) + "/p", "GET /p HTTP/1.1"},  // no scheme
    };
    for (const Case& c : cases) {
        HttpClientArgs args;
        args.url = c.url;
        EXPECT_EQ(client.fetch(args), "hello") << c.url;
        // requests() returns a copy taken under the server's lock. back() is taken as this fetch's
        // request, since no redirect happens here.
        const ReceivedRequest request = server.requests().back();
        EXPECT_EQ(request.requestLine(), c.requestLine);
        EXPECT_EQ(request.headerValues("Host"),
                  std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
        // fetch writes the completed header block back into args.headers. It holds the Referer
        // line (the URL itself), then the defaults, and no Cookie line because cookies are empty.
        EXPECT_EQ(args.headers, "Referer: " + c.url + "\r\n" + kDefaultHeaders);
        EXPECT_EQ(request.headerValues("Referer"), std::vector<std::string>{c.url});
        EXPECT_EQ(request.headerValues("Accept"), std::vector<std::string>{"*/*"});
        EXPECT_EQ(request.headerValues("Accept-Language"), std::vector<std::string>{"zh-cn"});
        EXPECT_EQ(request.headerValues("Content-Type"),
                  std::vector<std::string>{"application/x-www-form-urlencoded"});
        EXPECT_EQ(request.headerValues("User-Agent"), std::vector<std::string>{HttpClient::defaultUserAgent});
        EXPECT_TRUE(request.headerValues("Cookie").empty());

        // httpResponse adds "Content-Length: 5" for the body "hello". The raw headers keep the
        // blank line that closes them.
        EXPECT_EQ(args.responseHeaders, "HTTP/1.1 200 OK\r\nX-Tag: t\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(args.location, args.responseHeaders);  // no redirect: the raw headers
        EXPECT_EQ(args.cookies, "");
        EXPECT_EQ(args.newCookies, "");
    }
}

TEST(HttpClient, PostSendsTheBytesElseTheText) {
    LoopbackHttpServer server(answer(httpResponse("200 OK", "", "ok")));
    HttpClient client;
    struct Case {
        std::string postText, postBytes, sent;
    };
    // In case 1, postBytes wins even though it holds a NUL and a 0xFF byte; the explicit length 7
    // keeps the literal from being cut at the NUL. In case 2, empty bytes fall back to postText.
    // In case 3, both are empty, so an empty body goes out with Content-Length 0.
    const Case cases[] = {
        {"text=1", std::string("b\0y\xFFtes", 7), std::string("b\0y\xFFtes", 7)},
        {"text=1", "", "text=1"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        HttpClientArgs args;
        args.url = server.url("/post");
        args.method = 1;
        args.postText = c.postText;
        args.postBytes = c.postBytes;
        EXPECT_EQ(client.fetch(args), "ok");
        const ReceivedRequest request = server.requests().back();
        EXPECT_EQ(request.requestLine(), "POST /post HTTP/1.1");
        EXPECT_EQ(request.body, c.sent);
        EXPECT_EQ(request.headerValues("Content-Length"), std::vector<std::string>{std::to_string(c.sent.size())});
        // No Expect header, so the body is sent without waiting for a 100 Continue.
        EXPECT_TRUE(request.headerValues("Expect").empty());
    }
    // Any method but 1 is a GET and sends no body.
    HttpClientArgs get;
    get.url = server.url("/get");
    get.method = 2;
    get.postText = "ignored";
    EXPECT_EQ(client.fetch(get), "ok");
    EXPECT_EQ(server.requests().back().requestLine(), "GET /get HTTP/1.1");
    EXPECT_EQ(server.requests().back().body, "");
}

TEST(HttpClient, LargePostBodyArrivesWhole) {
    LoopbackHttpServer server(answer(httpResponse("200 OK", "", "ok")));
    HttpClientArgs args;
    args.url = server.url("/big");
    args.method = 1;
    // 300000 bytes is far more than the server's 4096-byte read buffer, so the server must gather
    // many reads to reach Content-Length. The size check shows that no byte was lost.
    args.postBytes = std::string(300000, 'x');
    EXPECT_EQ(HttpClient().fetch(args), "ok");
    EXPECT_EQ(server.requests().back().body.size(), 300000u);
    EXPECT_TRUE(server.requests().back().headerValues("Expect").empty());
}

TEST(HttpClient, RedirectFollowedOrReturned) {
    // Only "GET /from" gets the redirect, with a relative Location. Every other request, /to
    // included, gets the 200.
    LoopbackHttpServer server([](const ReceivedRequest& request) -> std::optional<std::string> {
        if (request.requestLine().starts_with("GET /from ")) {
            return httpResponse("302 Found", "Location: /to\r\n", "moved");
        }
        return httpResponse("200 OK", "X-Last: 1\r\n", "arrived");
    });
    HttpClient client;

    HttpClientArgs followed;
    followed.url = server.url("/from");
    EXPECT_EQ(client.fetch(followed), "arrived");
    // The follow-up request went to /to on the same server, resolved from the relative Location.
    EXPECT_EQ(server.requests().back().requestLine(), "GET /to HTTP/1.1");
    // The headers of the last response only, and no Location in them.
    EXPECT_EQ(followed.responseHeaders, "HTTP/1.1 200 OK\r\nX-Last: 1\r\nContent-Length: 7\r\n\r\n");
    EXPECT_EQ(followed.location, followed.responseHeaders);

    HttpClientArgs kept;
    kept.url = server.url("/from");
    kept.noRedirect = true;
    // The request count is taken before the call to prove that, with noRedirect, exactly one
    // request is made and /to is never fetched.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(client.fetch(kept), "moved");
    EXPECT_EQ(server.requests().size(), before + 1);
    // When the redirect is not followed, location holds the Location value instead of the raw
    // headers.
    EXPECT_EQ(kept.location, "/to");
    EXPECT_TRUE(kept.responseHeaders.starts_with("HTTP/1.1 302 Found\r\nLocation: /to\r\n"));
}

TEST(HttpClient, LocationTakenFromAnyLineHoldingIt) {
    struct Case {
        std::string headerLines, location;
    };
    // Any line containing "Location:" in exact case supplies the value, so Content-Location
    // matches too, and the blanks around the value are trimmed. A lower-case name matches nothing,
    // so location falls back to responseHeaders.
    const Case cases[] = {
        {"Content-Location: /elsewhere\r\n", "/elsewhere"},
        {"Location:   http://a.com:8080/x  \r\n", "http://a.com:8080/x"},
        {"location: /lower\r\n", ""},  // exact case: not a location, the raw headers stand in
    };
    for (const Case& c : cases) {
        // A fresh server per case keeps requests from earlier cases out of the way.
        LoopbackHttpServer server(answer(httpResponse("200 OK", c.headerLines, "b")));
        HttpClientArgs args;
        args.url = server.url("/");
        EXPECT_EQ(HttpClient().fetch(args), "b");
        EXPECT_EQ(args.location, c.location.empty() ? args.responseHeaders : c.location) << c.headerLines;
    }
}

TEST(HttpClient, RawHeadersAreCutAt5000Bytes) {
    // A 6000-byte header line pushes the raw headers past the cap. The expected value is the
    // status line plus that line cut at 5000 bytes, which shows the cut falls on a byte count, not
    // at a line end.
    const std::string longLine = "X-Long: " + std::string(6000, 'h') + "\r\n";
    LoopbackHttpServer server(answer(httpResponse("200 OK", longLine, "body")));
    HttpClientArgs args;
    args.url = server.url("/");
    EXPECT_EQ(HttpClient().fetch(args), "body");
    ASSERT_EQ(args.responseHeaders.size(), HttpClient::maxResponseHeaders);
    EXPECT_EQ(args.responseHeaders, ("HTTP/1.1 200 OK\r\n" + longLine).substr(0, 5000));
}

TEST(HttpClient, CookiesSentMergedAndReturned) {
    struct Case {
        std::string setCookieLines, cookies, merged, newCookies;
    };
    // In case 1, "a=1; b=2" is sent and the Set-Cookie lines give b=3 and c=4, with the attributes
    // after ';' dropped. The new pairs come first, then a=1, which they do not replace; newCookies
    // joins the pairs without blanks. In case 2, a value of "deleted" removes a, leaving "b=2".
    const Case cases[] = {
        {"Set-Cookie: b=3; path=/\r\nSet-Cookie: c=4; HttpOnly\r\n", "a=1; b=2", "b=3; c=4; a=1", "b=3;c=4"},
        {"Set-Cookie: a=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT\r\n", "a=1; b=2", "b=2", "a=deleted"},
        // A cookie without attributes is a cookie as well.
        {"Set-Cookie: c=4\r\n", "a=1", "c=4; a=1", "c=4"},
        {"", "a=1; b=2", "a=1; b=2", ""},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server(answer(httpResponse("200 OK", c.setCookieLines, "b")));
        HttpClientArgs args;
        args.url = server.url("/c");
        args.cookies = c.cookies;
        EXPECT_EQ(HttpClient().fetch(args), "b");
        // The caller's cookie string is sent unchanged as one Cookie header, and it is also the
        // last line of the completed header block.
        EXPECT_EQ(server.requests().back().headerValues("Cookie"), std::vector<std::string>{c.cookies});
        EXPECT_TRUE(args.headers.ends_with("\r\nCookie: " + c.cookies));
        EXPECT_EQ(args.cookies, c.merged) << c.setCookieLines;
        EXPECT_EQ(args.newCookies, c.newCookies) << c.setCookieLines;
    }
}

TEST(HttpClient, CallersUserAgentLineInAnyCaseIsTheAgent) {
    LoopbackHttpServer server(answer(httpResponse("200 OK", "", "b")));
    // The spellings include one without a blank after the colon, and lines placed first or last
    // among several. Each must replace the default agent, so the server sees a single User-Agent
    // value.
    const std::string lines[] = {"User-Agent: Probe/1", "user-agent: Probe/1", "USER-AGENT:Probe/1",
                                 "X-A: 1\r\nuSeR-aGeNt: Probe/1", "uSeR-aGeNt: Probe/1\r\nX-A: 1"};
    for (const std::string& line : lines) {
        HttpClientArgs args;
        args.url = server.url("/ua");
        args.headers = line;
        EXPECT_EQ(HttpClient().fetch(args), "b");
        EXPECT_EQ(server.requests().back().headerValues("User-Agent"), std::vector<std::string>{"Probe/1"}) << line;
        // The caller's lines stay first and unchanged, and the Referer line follows them.
        EXPECT_TRUE(args.headers.starts_with(line + "\r\nReferer: "));
    }
}

TEST(HttpClient, ProxyCarriesHttpRequests) {
    LoopbackHttpServer proxy(answer(httpResponse("200 OK", "", "via proxy")));
    HttpClientArgs args;
    // The host is never resolved; the request goes to the proxy, which must see the absolute URL
    // in its request line.
    args.url = "http://update.example.invalid/p?q=1";
    args.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_EQ(HttpClient().fetch(args), "via proxy");
    const ReceivedRequest request = proxy.requests().back();
    // Only the start and end of the request line are checked, so the test does not fix how the
    // host part is written.
    EXPECT_TRUE(request.requestLine().starts_with("GET http://update.example.invalid")) << request.requestLine();
    EXPECT_TRUE(request.requestLine().ends_with("/p?q=1 HTTP/1.1")) << request.requestLine();
}

TEST(HttpClient, NoProxyUnlessGiven) {
    // A proxy named by the environment is not used: without the proxy
    // argument every request goes straight to the server.
    test::RefusingPort deadProxy;
    // RefusingPort is bound but not listening. A client that used any of these variables would
    // fail to connect and return an empty body instead of "direct".
    const std::string deadProxyUrl = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    ::setenv("http_proxy", deadProxyUrl.c_str(), 1);
    ::setenv("HTTP_PROXY", deadProxyUrl.c_str(), 1);
    ::setenv("ALL_PROXY", deadProxyUrl.c_str(), 1);
    LoopbackHttpServer server(answer(httpResponse("200 OK", "", "direct")));
    HttpClientArgs args;
    args.url = server.url("/");
    // The fetch runs while the variables are set. They are cleared before the check, so later
    // tests never see them.
    const Bytes body = HttpClient().fetch(args);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_EQ(body, "direct");
}

// A failed transfer reports no body and leaves every out argument as it was.
TEST(HttpClient, FailureGivesEmptyBodyAndKeepsTheOutputs) {
    test::RefusingPort refusing;
    // The server reads the request and never answers, so only the client's time-out can end the
    // call.
    LoopbackHttpServer silent([](const ReceivedRequest&) { return std::nullopt; });
    // The response promises 100 body bytes but sends five, and the server then shuts its write
    // side, so the body ends short.
    LoopbackHttpServer truncated(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"));

    // The three failures are a refused connection, no answer and a short body.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
        silent.url("/never"),
        truncated.url("/cut"),
    };
    for (const std::string& url : urls) {
        HttpClientArgs args;
        args.url = url;
        args.cookies = "a=1; b=2";
        args.newCookies = "kept-new";
        args.headers = "X-A: 1";
        args.location = "kept-location";
        args.responseHeaders = "kept-headers";
        const auto start = std::chrono::steady_clock::now();
        // The 500 ms time-out keeps the silent case short. The 30 s bound below only catches a
        // client that does not honour it.
        EXPECT_EQ(HttpClient(std::chrono::milliseconds(500)).fetch(args), "") << url;
        // Liveness: the time-out ends the wait on a silent server.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(args.cookies, "a=1; b=2");
        EXPECT_EQ(args.newCookies, "kept-new");
        EXPECT_EQ(args.headers, "X-A: 1");
        EXPECT_EQ(args.location, "kept-location");
        EXPECT_EQ(args.responseHeaders, "kept-headers");
    }
}

}  // namespace
}  // namespace velmora
