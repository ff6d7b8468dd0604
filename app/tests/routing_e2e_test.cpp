// Update queries against a real server on 127.0.0.1: every routing case,
// project names in several encodings, binary data, HEAD, the charset option,
// the silent answer to an unknown key, and the online count.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/service_control.h"
#include "app/tests/service_harness.h"
#include "platform/text_codec.h"
#include "service/open_constants.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

const std::string kBinary("\x00\x01\xFF\xFE" "PK\x03\x04" "\r\n\r\n" "\x80\x00", 14);

class RoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        h_.addProject({"demo", "1", "1.2.3", "http://dl.example/demo.zip", "abc"});
        h_.addProject({"测试", "0", "2.0", "http://dl.example/t.zip", ""});
        h_.addProject({"empty", "", "", "", ""});
        h_.addProject({"bin", "1", "9", "x", kBinary});
        h_.addProject({"demo", "second", "", "", ""});  // a later duplicate is never found
    }
    ServiceHarness h_;
};

enum class Expect { Ok, Found, Closed };

struct RouteCase {
    std::string target;
    Expect expect;
    std::string body;  // for Ok
};

TEST_F(RoutingTest, EveryTargetIsAnsweredRedirectedOrClosed) {
    ASSERT_TRUE(h_.start());
    const std::string missing = utf8ToGbk("项目不存在");
    const std::string gbkName = utf8ToGbk("测试");
    const std::vector<RouteCase> cases = {
        {"/gx/demo/sfgx", Expect::Ok, "1"},
        {"/gx/demo/sfgx/", Expect::Ok, "1"},
        {"/gx/demo/zxbbh", Expect::Ok, "1.2.3"},
        {"/gx/demo/gxdz", Expect::Ok, "http://dl.example/demo.zip"},
        {"/gx/demo/gxwj", Expect::Ok, "abc"},
        {"/gx/%E6%B5%8B%E8%AF%95/zxbbh", Expect::Ok, "2.0"},
        {"/gx/%e6%b5%8b%e8%af%95/sfgx", Expect::Ok, "0"},
        {"/gx/测试/zxbbh", Expect::Ok, "2.0"},
        {"/gx/" + gbkName + "/zxbbh", Expect::Ok, missing},  // raw GBK does not match
        {"/gx/nosuch/sfgx", Expect::Ok, missing},
        {"/gx/nosuch/SFGX", Expect::Ok, missing},  // the project is looked up before the key
        {"/gx//sfgx", Expect::Ok, missing},
        {"/gx/DEMO/sfgx", Expect::Ok, missing},
        {"/gx/empty/gxdz", Expect::Ok, ""},
        {"/gx/bin/gxwj", Expect::Ok, kBinary},
        {"/GX/demo/sfgx", Expect::Found, ""},
        {"/", Expect::Found, ""},
        {"/gx", Expect::Found, ""},
        {"/gx/demo", Expect::Found, ""},
        {"/index.html", Expect::Found, ""},
        {"/ab", Expect::Found, ""},
        {"///", Expect::Found, ""},
        {"/a", Expect::Closed, ""},
        {"/gx/demo/sfgx/more", Expect::Closed, ""},
        {"/gx/" + std::string(92, 'p') + "/sfgx", Expect::Ok, missing},  // 100 bytes after stripping
        {"/gx/" + std::string(93, 'p') + "/sfgx", Expect::Closed, ""},   // 101 bytes after stripping
        {"/gx/" + std::string(93, 'p') + "/sfgx/", Expect::Closed, ""},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.target);
        TestClient client;
        ASSERT_TRUE(client.connect(h_.port()));
        std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // Closed at once: a request pipelined behind it is never answered
        // (an idle time-out would answer it first, then close).
        if (c.expect == Expect::Closed) request += "GET /gx/demo/sfgx HTTP/1.1\r\n\r\n";
        ASSERT_TRUE(client.send(request));
        if (c.expect == Expect::Closed) {
            EXPECT_TRUE(client.waitClosed(10000));
            EXPECT_EQ(client.received(), "");
            continue;
        }
        std::optional<HttpReply> reply = client.readReply();
        ASSERT_TRUE(reply);
        if (c.expect == Expect::Ok) {
            EXPECT_EQ(reply->head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
            EXPECT_EQ(reply->body, c.body);
            EXPECT_EQ(reply->header("Content-Type"), "text/html");
            EXPECT_EQ(reply->header("Server"), "iis/7.0");
        } else {
            EXPECT_EQ(reply->head.substr(0, 27), "HTTP/1.1 302 Object moved\r\n");
            EXPECT_EQ(reply->header("Location"), defaultSiteUrl);
            EXPECT_EQ(reply->body, "");
        }
    }
}

TEST_F(RoutingTest, HeadIsRoutedLikeGet) {
    ASSERT_TRUE(h_.start());
    std::optional<HttpReply> head = httpGet(h_.port(), "/gx/demo/zxbbh", "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "5");
    EXPECT_EQ(head->body, "");
    std::optional<HttpReply> redirect = httpGet(h_.port(), "/index.html", "HEAD");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->header("Location"), defaultSiteUrl);

    TestClient closed;
    ASSERT_TRUE(closed.connect(h_.port()));
    ASSERT_TRUE(closed.send("HEAD /a HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(closed.waitClosed(10000));
    EXPECT_EQ(closed.received(), "");
}

TEST_F(RoutingTest, SecondEncodingItemLabelsPagesGb2312) {
    h_.settings().encodingItem = 1;
    ASSERT_TRUE(h_.start());
    std::optional<HttpReply> get = httpGet(h_.port(), "/gx/demo/sfgx");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->header("Content-Type"), "text/html;charset=gb2312");
    EXPECT_EQ(get->body, "1");
    std::optional<HttpReply> head = httpGet(h_.port(), "/gx/demo/sfgx", "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Type"), "text/html");
}

// A query string is no part of the API path: the usual cache-buster gets
// the same answer as the bare path.
TEST_F(RoutingTest, QueryStringIsIgnored) {
    ASSERT_TRUE(h_.start());
    for (const char* target : {"/gx/demo/zxbbh?t=1712", "/gx/demo/zxbbh/?t=1", "/gx/demo/zxbbh?"}) {
        SCOPED_TRACE(target);
        std::optional<HttpReply> reply = httpGet(h_.port(), target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "1.2.3");
    }
    std::optional<HttpReply> other = httpGet(h_.port(), "/index.html?x=/gx/demo/zxbbh");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 302);
}

TEST_F(RoutingTest, UnknownKeyGetsNoAnswerAndAThreeSecondTimeout) {
    ASSERT_TRUE(h_.start());  // default idle time-out 60 s
    for (const std::string key : {"SFGX", "sfgxv=1"}) {
        SCOPED_TRACE(key);
        TestClient client;
        ASSERT_TRUE(client.connect(h_.port()));
        // The second request on the same connection is answered, so the
        // first one got nothing and did not close the connection.
        ASSERT_TRUE(client.send("GET /gx/demo/" + key + " HTTP/1.1\r\n\r\nGET /gx/demo/zxbbh HTTP/1.1\r\n\r\n"));
        std::optional<HttpReply> reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "1.2.3");
        // Far sooner than the 60 s default: the sweep honours the 3 s time-out.
        EXPECT_TRUE(client.waitClosed(20000));
        EXPECT_EQ(client.received(), "");
    }
}

TEST_F(RoutingTest, OnlineCountFollowsLiveConnections) {
    std::mutex m;
    std::condition_variable cv;
    int disconnects = 0;
    RequestCallbacks callbacks = applicationCallbacks();
    callbacks.onDisconnect = [&](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
        onDisconnect(slot, socket, value, tag);
        std::lock_guard<std::mutex> hold(m);
        ++disconnects;
        cv.notify_all();
    };
    ASSERT_TRUE(h_.start(callbacks));
    {
        std::vector<std::unique_ptr<TestClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(clients.back()->connect(h_.port()));
            ASSERT_TRUE(clients.back()->send("GET /gx/demo/sfgx HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(clients.back()->readReply());  // accepted and served
        }
        EXPECT_EQ(h_.service().onlineCount.load(), 3);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return disconnects == 3; }));
    }
    EXPECT_EQ(h_.service().onlineCount.load(), 0);

    // Connections still open when the server stops are gone with it, even
    // though the stop raises no close event for them.
    std::vector<std::unique_ptr<TestClient>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(open.back()->connect(h_.port()));
        ASSERT_TRUE(open.back()->send("GET /gx/demo/sfgx HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(open.back()->readReply());
    }
    EXPECT_EQ(h_.service().onlineCount.load(), 2);
    ASSERT_TRUE(stopAllServices(h_.service()));
    h_.markStopped();
    EXPECT_EQ(h_.service().onlineCount.load(), 0);
}

}  // namespace
}  // namespace velmora
