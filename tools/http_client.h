#pragma once
// HttpClient: one blocking HTTP or HTTPS request, on libcurl.
//
// The caller's header text is completed with a Referer, Accept,
// Accept-Language and Content-Type unless it names them, and with the
// caller's cookies. The response yields the body, the raw response headers,
// the cookies it set (merged into the caller's) and its redirect target.
// Nothing is kept between calls: no cookie store, no cache, no connection.
#include <atomic>
#include <chrono>

#include "platform/text.h"

namespace velmora {

// The eleven arguments of a request, in their order; in, out or both. All
// text is GBK.
struct HttpClientArgs {
    // in: "http://" or "https://" URL; without a scheme "http://" is meant.
    Text url;
    // in: 1 = POST, any other value = GET.
    int method = 0;
    // in: the POST body when `postBytes` is empty.
    Text postText;
    // in, out: request cookies ("a=1; b=2"); on return the merged cookies.
    Text cookies;
    // out: the cookies this response set.
    Text newCookies;
    // in, out: extra request header lines joined by CRLF, no trailing CRLF;
    // on return with the defaults added.
    Text headers;
    // out: the response's "Location:" value, else its raw headers.
    Text location;
    // in: when true a redirect is returned, not followed.
    bool noRedirect = false;
    // in: the POST body.
    Bytes postBytes;
    // in: "host:port" of an HTTP proxy for http:// URLs; empty = none.
    Text proxy;
    // out: the raw response headers (of the last response when redirects
    // were followed), lines ending in CRLF, at most `maxResponseHeaders` bytes.
    Text responseHeaders;
};

class HttpClient {
public:
    static constexpr std::size_t maxResponseHeaders = 5000;
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    // "User-Agent" sent when the caller's header text names none.
    static const char* const defaultUserAgent;

    // `timeout` bounds a whole request, redirects included. A request
    // stops early, as a failure, soon after `*cancel` turns true (checked
    // about once a second while it waits); `cancel` must outlive the calls.
    explicit HttpClient(std::chrono::milliseconds timeout = defaultTimeout,
                        const std::atomic<bool>* cancel = nullptr);

    // Performs the request of `args` and returns the response body. When
    // the transfer fails (no connection, time-out, broken response) the
    // result is empty and every out argument keeps what it held.
    // Any thread; calls do not share state.
    Bytes fetch(HttpClientArgs& args) const;

private:
    std::chrono::milliseconds timeout_;
    const std::atomic<bool>* cancel_;
};

// The header text with the defaults added, in this order and each only when
// the text (as completed so far, exact case) lacks its name: "Referer: " and
// the URL, "Accept: */*", "Accept-Language: zh-cn", "Content-Type:
// application/x-www-form-urlencoded"; then "Cookie: " and the cookies when
// there are any. Lines are joined by CRLF.
Text completeRequestHeaders(const Text& headers, const Text& url, const Text& cookies);

}  // namespace velmora
