// The public-IP lookup and the texts of the API tools.
#include <gtest/gtest.h>

#include "platform/text_codec.h"
#include "tools/api_description.h"
#include "tools/public_ip.h"
#include "tools/tests/loopback_http_server.h"

namespace velmora {
namespace {

using test::httpResponse;
using test::LoopbackHttpServer;
using test::ReceivedRequest;

// The what-is-my-IP page at "/" names the page at "/ip" in an iframe.
LoopbackHttpServer::Handler ipPages(std::string firstPage, std::string secondPage) {
    // The page is chosen by request line: "GET /ip " gets the second page, and any other request
    // gets the first.
    return [=](const ReceivedRequest& request) -> std::optional<std::string> {
        if (request.requestLine().starts_with("GET /ip ")) return httpResponse("200 OK", "", secondPage);
        return httpResponse("200 OK", "", firstPage);
    };
}

TEST(LookupPublicIp, ReadsTheAddressFromThePageTheFirstPageNames) {
    const std::string second = utf8ToGbk("<center>您的IP是：[203.0.113.7] 来自：某地</center>");
    LoopbackHttpServer addressPage(ipPages("", second));
    // The tag is written in upper case with more attributes after the markers, and the test
    // expects the iframe URL to be found anyway.
    LoopbackHttpServer front(ipPages("<html><body><IFRAME SRC=\"" + addressPage.url("/ip") +
                                         "\" REL=\"nofollow\" width=1></body></html>",
                                     ""));
    const PublicIp found = lookupPublicIp(front.url("/"));
    EXPECT_EQ(found.ip, "203.0.113.7");
    EXPECT_EQ(found.place, utf8ToGbk("某地"));
    // Exactly one request reaches the address page, and it asks for /ip over HTTP/1.1.
    ASSERT_EQ(addressPage.requests().size(), 1u);
    EXPECT_EQ(addressPage.requests()[0].requestLine(), "GET /ip HTTP/1.1");
}

TEST(LookupPublicIp, EmptyWhenAPageLacksTheMarkersOrCannotBeFetched) {
    const std::string good = utf8ToGbk("您的IP是：[198.51.100.1]");
    test::RefusingPort refusing;
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";

    LoopbackHttpServer noFrame(ipPages("<html>no frame here</html>", good));
    EXPECT_EQ(lookupPublicIp(noFrame.url("/")).ip, "");
    EXPECT_EQ(noFrame.requests().size(), 1u);  // no second fetch without an address

    // Here the address lacks its opening bracket, so nothing lies between the markers.
    LoopbackHttpServer noIp(ipPages("", utf8ToGbk("您的IP是：198.51.100.1")));
    LoopbackHttpServer frameToNoIp(
        ipPages("<iframe src=\"" + noIp.url("/ip") + "\" rel=\"nofollow\">", ""));
    EXPECT_EQ(lookupPublicIp(frameToNoIp.url("/")).ip, "");

    // Here the iframe names a port that refuses connections, so the second fetch fails.
    LoopbackHttpServer frameToRefused(ipPages("<iframe src=\"" + refusedUrl + "\" rel=\"nofollow\">", ""));
    EXPECT_EQ(lookupPublicIp(frameToRefused.url("/")).ip, "");

    // Here the first page itself cannot be fetched.
    EXPECT_EQ(lookupPublicIp(refusedUrl).ip, "");

    LoopbackHttpServer silent([](const ReceivedRequest&) { return std::nullopt; });
    // Here the server never answers, and the 300 ms time-out keeps the test short.
    EXPECT_EQ(lookupPublicIp(silent.url("/"), std::chrono::milliseconds(300)).ip, "");
}

TEST(ApiDescription, DemoOnPort8080WithAFailedLookup) {
    const std::string expected = utf8ToGbk(
        "\r\n"
        "请求方式  GET   返回编码统一GB2312\r\n"
        "是否更新:    http://127.0.0.1:8080/gx/demo/sfgx\r\n"
        "最新版本号:  http://127.0.0.1:8080/gx/demo/zxbbh\r\n"
        "更新地址:    http://127.0.0.1:8080/gx/demo/gxdz\r\n"
        "更新文件:    http://127.0.0.1:8080/gx/demo/gxwj\r\n");
    EXPECT_EQ(apiDescription("demo", "8080", ""), expected);
    // Each label is padded to 13 bytes.
    EXPECT_EQ(utf8ToGbk("最新版本号:  ").size(), 13u);
    EXPECT_EQ(utf8ToGbk("是否更新:    ").size(), 13u);
}

TEST(ApiDescription, NamesAreEncodedAndTheFoundAddressAndTypedPortUsed) {
    struct Case {
        std::string name, encoded;
    };
    // Each expected form is percent-encoded: a GBK name, a blank and '_' all become escapes, and
    // an empty name leaves "/gx//".
    const Case cases[] = {
        {utf8ToGbk("测试"), "%E6%B5%8B%E8%AF%95"},
        {"a b", "a%20b"},
        {"my_app", "my%5Fapp"},
        {"", ""},  // no project selected
    };
    for (const Case& c : cases) {
        const std::string text = apiDescription(c.name, " 80", "203.0.113.7");
        const std::string base = "http://203.0.113.7: 80/gx/" + c.encoded + "/";
        EXPECT_NE(text.find(utf8ToGbk("是否更新:    ") + base + "sfgx\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(utf8ToGbk("更新文件:    ") + base + "gxwj\r\n"), std::string::npos) << text;

        // apiTestUrls takes no address and always targets 127.0.0.1.
        const auto urls = apiTestUrls(c.name, "8080");
        const std::string local = "http://127.0.0.1:8080/gx/" + c.encoded + "/";
        EXPECT_EQ(urls, (std::array<std::string, 4>{local + "sfgx", local + "zxbbh", local + "gxdz", local + "gxwj"}));
    }
}

}  // namespace
}  // namespace velmora
