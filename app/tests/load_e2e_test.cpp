// Many clients at once: 100 persistent connections issue 10,000 update
// queries in total while another thread keeps adding projects under the
// store lock. Every answer must be one of the bodies the table can give.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/tests/service_harness.h"
#include "platform/text_codec.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

constexpr int kClients = 100;
constexpr int kQueriesPerClient = 100;
constexpr int kAddedProjects = 200;
constexpr int kMaxAdded = 5000;

TEST(LoadTest, ConcurrentQueriesWhileProjectsAreAdded) {
    ServiceHarness h;
    h.addProject({"demo", "1", "1.0", "", ""});
    ASSERT_TRUE(h.start());
    const std::string missing = utf8ToGbk("项目不存在");

    // The adder keeps the table changing for as long as the clients run
    // (bounded): first the projects they ask for, then others.
    std::atomic<bool> clientsDone{false};
    std::atomic<int> added{0};
    std::thread adder([&] {
        for (int k = 0; k < kMaxAdded && !clientsDone; ++k) {
            const std::string name = k < kAddedProjects ? "p" + std::to_string(k) : "extra" + std::to_string(k);
            h.addProject({name, "flag" + std::to_string(k), "v" + std::to_string(k), "", ""});
            ++added;
        }
    });

    std::atomic<int> good{0};
    std::mutex badLock;
    std::vector<std::string> bad;  // guarded by badLock
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(badLock);
        if (bad.size() < 10) bad.push_back(what);
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            TestClient c;
            if (!c.connect(h.port(), 10000)) return note("connect failed");
            for (int i = 0; i < kQueriesPerClient; ++i) {
                const int k = (t * kQueriesPerClient + i) % kAddedProjects;
                const bool demo = i % 2 == 0;
                const std::string target = demo ? "/gx/demo/sfgx" : "/gx/p" + std::to_string(k) + "/zxbbh";
                if (!c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return note("send failed");
                std::optional<HttpReply> reply = c.readReply(20000);
                if (!reply) return note("no reply to " + target);
                const bool ok = reply->status == 200 &&
                                (demo ? reply->body == "1"
                                      : reply->body == missing || reply->body == "v" + std::to_string(k));
                if (!ok) return note(target + " -> " + reply->body);
                ++good;
            }
        });
    }
    for (std::thread& c : clients) c.join();
    clientsDone = true;
    adder.join();
    for (int k = added; k < kAddedProjects; ++k) h.addProject({"p" + std::to_string(k), "flag" + std::to_string(k), "", "", ""});
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_EQ(good.load(), kClients * kQueriesPerClient);
    // Every project added meanwhile is found afterwards.
    std::optional<HttpReply> last = httpGet(h.port(), "/gx/p" + std::to_string(kAddedProjects - 1) + "/sfgx");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "flag" + std::to_string(kAddedProjects - 1));
}

}  // namespace
}  // namespace velmora
