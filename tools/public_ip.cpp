/*
 * Finds the public address in two fetches with one HttpClient. The first page is searched for the
 * iframe URL between two markers. That URL is then fetched and searched for the bracketed address
 * and for the place before "</center>". A missing iframe URL ends the lookup with an empty result
 * and no second request.
 */
#include "tools/public_ip.h"

#include "platform/text_codec.h"
#include "tools/text_between.h"

namespace velmora {

namespace {

// A plain GET with redirects followed; the body as text, up to its first
// zero byte.
Text fetchPage(const HttpClient& client, const Text& url) {
    HttpClientArgs args;
    args.url = url;
    Bytes body = client.fetch(args);
    // The body is cut at its first zero byte; when there is none, find gives npos and the whole
    // body is kept.
    return body.substr(0, body.find('\0'));
}

}  // namespace

PublicIp lookupPublicIp(const Text& pageUrl, std::chrono::milliseconds timeout,
                        const std::atomic<bool>* cancel) {
    static const Text frameStart = utf8ToGbk("<iframe src=#引号");
    static const Text frameEnd = utf8ToGbk("#引号 rel=#引号nofollow");
    static const Text placeStart = utf8ToGbk("来自：");
    static const Text ipStart = utf8ToGbk("您的IP是：[");

    HttpClient client(timeout, cancel);
    const Text frameUrl = textBetween(fetchPage(client, pageUrl), frameStart, frameEnd);
    if (frameUrl.empty()) return {};
    const Text page = fetchPage(client, frameUrl);
    PublicIp found;
    found.place = textBetween(page, placeStart, "</center>");
    found.ip = textBetween(page, ipStart, "]");
    return found;
}

}  // namespace velmora
