/*
 * Performs one libcurl easy transfer per fetch. It rebuilds the URL from its parts, completes the
 * header text, turns it into a curl header list, sets options and callbacks and runs the transfer.
 * onHeader and onBody fill a Received record. After success, the header lines are scanned for
 * Location and Set-Cookie, new cookies are merged into args.cookies and the out fields of args are
 * written. The handle and the list are owned by unique_ptrs, so each early return frees them.
 */
#include "tools/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tools/cookies.h"
#include "tools/text_between.h"
#include "tools/url_parts.h"

namespace velmora {

const char* const HttpClient::defaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; 2Pac; .NET CLR 2.0.50727; .NET CLR 3.0.04506.648; "
    ".NET CLR 3.5.21022)";

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up is not safe to race; it runs once, before the
// first handle.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer received. A status line starts a new response, so after
// followed redirects only the last response's headers remain (libcurl hands
// over no body of a redirect it follows).
struct Received {
    Bytes body;
    Text rawHeaders;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    // Returning the full count tells libcurl the bytes were taken; any other value would abort the
    // transfer.
    received->body.append(data, size * count);
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) received->rawHeaders.clear();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Text& raw = received->rawHeaders;
    // Once the cap is reached, later lines are dropped and the crossing line is cut. A 4990-byte
    // text plus a 20-byte line ends at exactly 5000 bytes.
    if (raw.size() < HttpClient::maxResponseHeaders) {
        raw.append(line);
        raw.append("\r\n");
        if (raw.size() > HttpClient::maxResponseHeaders) raw.resize(HttpClient::maxResponseHeaders);
    }
    return size * count;
}

// Non-zero aborts the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

std::vector<std::string_view> splitCrlf(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    // A trailing CRLF ends the loop without producing an empty line, but an empty line in the
    // middle is kept as an empty view.
    while (from < text.size()) {
        std::size_t end = text.find("\r\n", from);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// The cookie a "Set-Cookie:" line sets: up to its first ';', or to the end
// of the line when it carries no attributes.
Text cookieOf(std::string_view line) {
    static constexpr std::string_view marker = "Set-Cookie:";
    std::size_t at = findIgnoringCase(line, marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + marker.size());
    return Text(trimBlanks(rest.substr(0, rest.find(';'))));
}

}  // namespace

Text completeRequestHeaders(const Text& headers, const Text& url, const Text& cookies) {
    Text text = headers;
    if (text.find("Referer:") == Text::npos) {
        // Referer opens the text when the caller gave none, so no leading CRLF is written. Each
        // check is an exact-case substring search, so "referer:" does not count.
        text += text.empty() ? "Referer: " + url : "\r\nReferer: " + url;
    }
    if (text.find("Accept:") == Text::npos) text += "\r\nAccept: */*";
    if (text.find("Accept-Language:") == Text::npos) text += "\r\nAccept-Language: zh-cn";
    if (text.find("Content-Type:") == Text::npos) text += "\r\nContent-Type: application/x-www-form-urlencoded";
    if (!cookies.empty()) text += "\r\nCookie: " + cookies;
    return text;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel)
    : timeout_(timeout), cancel_(cancel) {}

Bytes HttpClient::fetch(HttpClientArgs& args) const {
    initCurlOnce();
    EasyHandle curl(curl_easy_init());
    if (!curl) return {};
    CURL* h = curl.get();

    // The URL is rebuilt from hostOf, portOf and objectOf with the port always written out, which
    // also gives a bare URL its scheme.
    const bool https = isHttpsUrl(args.url);
    const Text target =
        Text(https ? "https://" : "http://") + hostOf(args.url) + ":" + std::to_string(portOf(args.url)) +
        objectOf(args.url);
    const Text headers = completeRequestHeaders(args.headers, args.url, args.cookies);

    HeaderList headerList;
    // curl_slist_append returns the list's head. On failure the old list stays owned. On success,
    // release comes before reset so the old head, now part of the grown list, is not freed twice.
    auto addHeader = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown == nullptr) return false;
        (void)headerList.release();
        headerList.reset(grown);
        return true;
    };
    for (std::string_view line : splitCrlf(headers)) {
        // Empty lines are skipped; a header curl cannot add fails the whole fetch with an empty
        // result.
        if (!line.empty() && !addHeader(std::string(line))) return {};
    }
    // A large POST body goes at once, without waiting for "100 Continue".
    if (!addHeader("Expect:")) return {};

    Received received;
    // postBytes wins when it has content; when both are empty, an empty POST is sent.
    const Bytes& postBody = args.postBytes.empty() ? args.postText : args.postBytes;
    // An empty text switches off the proxies the environment may name; the
    // proxy argument serves http:// URLs only.
    const Text proxy = (!args.proxy.empty() && !https) ? "http://" + args.proxy : Text();

    // The options are chained with &&, so the first failure stops the setting and the fetch
    // returns empty before any traffic. The protocol lists keep redirects within http and https.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, args.noRedirect ? 0L : 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &received) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &received) == CURLE_OK;
    // A User-Agent line of the caller's goes out as it is; libcurl then adds
    // none of its own.
    if (ok && findIgnoringCase(headers, "User-Agent:") == Text::npos) {
        ok = curl_easy_setopt(h, CURLOPT_USERAGENT, defaultUserAgent) == CURLE_OK;
    }
    if (ok && cancel_ != nullptr) {
        ok = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancel_) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    if (ok && args.method == 1) {
        ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size())) ==
                 CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody.data()) == CURLE_OK;
    }
    // A failed transfer returns here before any field of args is written.
    if (!ok || curl_easy_perform(h) != CURLE_OK) return {};

    Text location;
    Text newCookies;
    for (std::string_view line : splitCrlf(received.rawHeaders)) {
        // Matching is by exact-case substring, so any line containing "Location:" counts and the
        // last one wins.
        if (line.find("Location:") != std::string_view::npos) location = headerValue(line);
        if (line.find("Set-Cookie") != std::string_view::npos) {
            Text cookie = cookieOf(line);
            if (!cookie.empty()) {
                if (!newCookies.empty()) newCookies += "; ";
                newCookies += cookie;
            }
        }
    }
    if (location.empty()) location = received.rawHeaders;
    // mergeCookies also strips blanks from newCookies, so args.newCookies receives the blank-free
    // form.
    mergeCookies(args.cookies, newCookies);
    args.newCookies = std::move(newCookies);
    // The caller's header text is replaced by the completed one, so reusing args for another
    // request starts from that text.
    args.headers = headers;
    args.location = std::move(location);
    args.responseHeaders = std::move(received.rawHeaders);
    return std::move(received.body);
}

}  // namespace velmora
