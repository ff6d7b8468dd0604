// The metrics listener on loopback: the page and 404s, one answer per
// connection, and peers that send nothing, trickle, never read or crowd in
// costing only their own connections, within the deadline.
#include "stats/metrics_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "test_support/test_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ListenAddress kLoopbackAnyPort{"127.0.0.1", 0};

std::optional<HttpReply> ask(int port, const std::string& request, bool headRequest = false) {
    TestClient c;
    if (!c.connect(port)) return std::nullopt;
    if (!c.send(request)) return std::nullopt;
    auto reply = c.readReply(5000, headRequest);
    // One answer, then the listener ends the connection.
    if (reply && !c.waitClosed(5000)) return std::nullopt;
    return reply;
}

TEST(ListenAddressText, AddressesAndPorts) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:9464", "127.0.0.1", 9464},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"[::1]:9464", "::1", 9464},
        {"[fe80::1]:65535", "fe80::1", 65535},
        {"127.0.0.1", nullptr, 0},
        {":9464", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:94x4", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"localhost:9464", nullptr, 0},
        {"::1:9464", nullptr, 0},
        {"[::1]9464", nullptr, 0},
        {"[127.0.0.1]:9464", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto a = parseListenAddress(c.text, &why);
        if (!c.host) {
            EXPECT_FALSE(a.has_value());
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(a.has_value()) << why;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

class Listener : public ::testing::Test {
protected:
    void start(MetricsListener::Limits limits = {}) {
        listener = std::make_unique<MetricsListener>(
            [this] {
                ++pagesMade;
                return page;
            },
            limits);
        std::string why;
        ASSERT_TRUE(listener->start(kLoopbackAnyPort, &why)) << why;
        port = listener->port();
        ASSERT_GT(port, 0);
    }
    std::string page = "# HELP x A value.\n# TYPE x gauge\nx 1\n";
    std::atomic<int> pagesMade{0};
    std::unique_ptr<MetricsListener> listener;
    int port = 0;
};

TEST_F(Listener, AnswersTheMetricsPageAndNothingElse) {
    start();
    struct Case {
        const char* request;
        int status;
        bool head;
    };
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", 200, false},
        {"GET /metrics HTTP/1.0\n\n", 200, false},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, true},
        {"GET / HTTP/1.1\r\n\r\n", 404, false},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", 404, false},
        {"GET /metricsx HTTP/1.1\r\n\r\n", 404, false},
        {"GET /gx/demo/sfgx HTTP/1.1\r\n\r\n", 404, false},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, false},
        {"get /metrics HTTP/1.1\r\n\r\n", 404, false},
        {"GET\r\n\r\n", 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto reply = ask(port, c.request, c.head);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("Connection"), "close");
        if (c.status == 200) {
            EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_EQ(reply->header("Content-Length"), std::to_string(page.size()));
            EXPECT_EQ(reply->body, c.head ? "" : page);
        }
    }
    EXPECT_EQ(pagesMade.load(), 4);
}

TEST_F(Listener, BindsOnlyTheAddressItWasGiven) {
    start();
    // 127.0.0.2 is loopback too: a listener on every address would take it.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The port is taken: a second listener there says so and starts nothing.
    MetricsListener second([] { return std::string(); });
    std::string why;
    EXPECT_FALSE(second.start({"127.0.0.1", port}, &why));
    EXPECT_NE(why.find("cannot bind"), std::string::npos) << why;
}

TEST_F(Listener, SlowSilentAndNonReadingPeersCostOnlyTheirOwnConnections) {
    MetricsListener::Limits limits;
    limits.deadline = 2s;
    page.assign(8u << 20, 'x');  // more than the socket buffers hold
    page.back() = '\n';
    start(limits);
    // A peer that connects and says nothing.
    TestClient silent;
    ASSERT_TRUE(silent.connect(port));
    // One that sends its head a byte at a time, far slower than the deadline
    // allows (about 7 s for the whole head).
    TestClient trickler;
    ASSERT_TRUE(trickler.connect(port));
    // One that asks for the large page and never reads it.
    TestClient nonReader;
    ASSERT_TRUE(nonReader.connect(port));
    ASSERT_TRUE(nonReader.send("GET /metrics HTTP/1.1\r\n\r\n"));
    std::atomic<bool> trickledAll{false};
    std::thread trickle([&] {
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: a-rather-long-host-name.example\r\n\r\n";
        for (char c : head) {
            if (!trickler.send(std::string(1, c))) return;
            std::this_thread::sleep_for(100ms);  // the peer's pace, not a synchronisation
        }
        trickledAll = true;
    });
    // Meanwhile others get the whole page.
    for (int i = 0; i < 3; ++i) {
        const auto reply = ask(port, "GET /metrics HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(reply.has_value());
        if (reply) {
            EXPECT_EQ(reply->body.size(), page.size());
        }
    }
    // The three are closed by their deadlines, the trickler long before its
    // head would have been whole.
    EXPECT_TRUE(silent.waitClosed(5000));
    EXPECT_TRUE(trickler.waitClosed(5000));
    trickle.join();
    EXPECT_FALSE(trickledAll.load());
    // The non-reader's connection ends too: reading drains what was queued
    // and then meets the end (a reset also ends it).
    EXPECT_TRUE(nonReader.waitClosed(10000));
    EXPECT_LT(nonReader.received().size(), page.size());
}

TEST_F(Listener, ACrowdIsTurnedAwayAtTheDoorAndServedAfterwards) {
    MetricsListener::Limits limits;
    // Long enough that the four still hold their places while a fifth is
    // tried, also when a sanitizer slows every step down.
    limits.deadline = 1500ms;
    limits.maxConnections = 4;
    page.assign(8u << 20, 'x');  // more than the socket buffers hold
    start(limits);
    // Four that ask and never read hold the four places until their deadlines.
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(crowd.back()->connect(port));
        ASSERT_TRUE(crowd.back()->send("GET /metrics HTTP/1.1\r\n\r\n"));
    }
    // The listener has taken the four once a fifth is turned away.
    bool turnedAway = false;
    const auto deadline = Clock::now() + 5s;
    while (!turnedAway && Clock::now() < deadline) {
        TestClient fifth;
        ASSERT_TRUE(fifth.connect(port));
        fifth.send("HEAD /metrics HTTP/1.1\r\n\r\n");
        turnedAway = !fifth.readReply(2000, true).has_value();
    }
    EXPECT_TRUE(turnedAway);
    for (auto& c : crowd) EXPECT_TRUE(c->waitClosed(5000));
    // Their side ends too (a peer that keeps its side open after the answer
    // holds its place until its deadline).
    crowd.clear();
    // Then the listener serves again.
    const auto reply = ask(port, "HEAD /metrics HTTP/1.1\r\n\r\n", true);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

// Peers that connect and send nothing, as many as the cap and renewed
// before every scrape, wait apart from the peers that asked: every scrape
// is answered, and the silent ones are closed by the head deadline.
TEST_F(Listener, SilentPeersRenewedAsTheyAreCutLockOutNoScrape) {
    MetricsListener::Limits limits;
    start(limits);
    std::vector<std::unique_ptr<TestClient>> silent;
    auto renewSilentPeers = [&] {
        for (size_t i = 0; i < limits.maxConnections; ++i) {
            silent.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(silent.back()->connect(port));
        }
    };
    int answered = 0;
    constexpr int kScrapes = 12;
    for (int i = 0; i < kScrapes; ++i) {
        renewSilentPeers();
        const auto reply = ask(port, "GET /metrics HTTP/1.1\r\n\r\n");
        answered += reply && reply->status == 200;
    }
    EXPECT_EQ(answered, kScrapes);
    // The last of them are closed once their head deadline (1 s) passes,
    // well before the exchange's (5 s).
    EXPECT_TRUE(silent.back()->waitClosed(4000));
}

TEST_F(Listener, AnOverlongHeadIsRefused) {
    start();
    const auto reply = ask(port, "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(pagesMade.load(), 0);
}

TEST_F(Listener, StopsWithConnectionsOpenAndStartsAgain) {
    start();
    TestClient open;
    ASSERT_TRUE(open.connect(port));
    const auto before = Clock::now();
    listener->stop();
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_TRUE(open.waitClosed(5000));
    listener->stop();  // again: nothing
    start();
    const auto reply = ask(port, "GET /metrics HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

TEST_F(Listener, ServesOnIPv6Loopback) {
    listener = std::make_unique<MetricsListener>([] { return std::string("x 1\n"); });
    std::string why;
    if (!listener->start({"::1", 0}, &why)) GTEST_SKIP() << "no IPv6 loopback here: " << why;
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(listener->port()));
    sa.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[4096];
    ssize_t n;
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(got.substr(got.size() - 4), "x 1\n");
}

}  // namespace
}  // namespace velmora
