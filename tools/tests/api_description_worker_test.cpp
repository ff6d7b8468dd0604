// ApiDescriptionWorker: texts built off the caller's thread, in request order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/text_codec.h"
#include "tools/api_description.h"
#include "tools/api_description_worker.h"
#include "tools/tests/loopback_http_server.h"

namespace velmora {
namespace {

using test::httpResponse;
using test::LoopbackHttpServer;
using test::ReceivedRequest;

// Collects deliveries from the worker's thread.
class Deliveries {
public:
    // The notification comes after the lock is released, so the waiting test thread can take the
    // mutex at once.
    void add(Text text) {
        {
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(text));
        }
        arrived_.notify_all();
    }
    // Waits (bounded) until `count` texts have arrived; returns those there are.
    std::vector<Text> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The 30-second bound keeps a lost delivery from hanging the test; the caller's comparison
        // then fails on the shorter vector.
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return texts_.size() >= count; });
        return texts_;
    }
    std::vector<Text> now() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Text> texts_;  // guarded by mutex_
};

TEST(ApiDescriptionWorker, DeliversEachRequestInOrderWithTheFoundAddress) {
    // Serves the second page: every request gets the bracketed address, whatever its path.
    LoopbackHttpServer addressPage([](const ReceivedRequest&) {
        return httpResponse("200 OK", "", utf8ToGbk("您的IP是：[203.0.113.9]"));
    });
    // The front page names the address page in an iframe, in the form lookupPublicIp searches for.
    const std::string frame = "<iframe src=\"" + addressPage.url("/ip") + "\" rel=\"nofollow\">";
    LoopbackHttpServer front([&](const ReceivedRequest&) { return httpResponse("200 OK", "", frame); });

    Deliveries deliveries;
    ApiDescriptionWorker worker(front.url("/"), [&](Text text) { deliveries.add(std::move(text)); });
    // Three requests are queued at once; the delivered order must match the request order, since
    // one thread serves them one after another.
    worker.request("first", "8080");
    worker.request(utf8ToGbk("测试"), "81");
    worker.request("third", "8080");
    EXPECT_EQ(deliveries.waitFor(3),
              (std::vector<Text>{apiDescription("first", "8080", "203.0.113.9"),
                                 apiDescription(utf8ToGbk("测试"), "81", "203.0.113.9"),
                                 apiDescription("third", "8080", "203.0.113.9")}));
}

TEST(ApiDescriptionWorker, FailedLookupWrites127001) {
    // Connections to this port fail, so the lookup yields an empty address and the description
    // falls back to 127.0.0.1.
    test::RefusingPort refusing;
    Deliveries deliveries;
    ApiDescriptionWorker worker("http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
                                [&](Text text) { deliveries.add(std::move(text)); });
    worker.request("demo", "8080");
    EXPECT_EQ(deliveries.waitFor(1), std::vector<Text>{apiDescription("demo", "8080", "")});
}

TEST(ApiDescriptionWorker, DestroyedDuringALookupOnASilentServerEndsPromptlyWithoutDelivery) {
    std::mutex mutex;
    std::condition_variable reached;
    bool requestArrived = false;  // guarded by mutex
    // The handler records the arrival and returns no response, so the fetch would otherwise wait
    // out its five-minute time-out.
    LoopbackHttpServer silent([&](const ReceivedRequest&) -> std::optional<std::string> {
        {
            std::lock_guard lock(mutex);
            requestArrived = true;
        }
        reached.notify_all();
        return std::nullopt;
    });
    Deliveries deliveries;
    const auto start = std::chrono::steady_clock::now();
    {
        ApiDescriptionWorker worker(silent.url("/"), [&](Text text) { deliveries.add(std::move(text)); },
                                    std::chrono::minutes(5));
        worker.request("demo", "8080");
        std::unique_lock lock(mutex);
        // Waiting until the request reaches the server ensures the worker is inside the lookup
        // when the block ends and the destructor runs.
        ASSERT_TRUE(reached.wait_for(lock, std::chrono::seconds(30), [&] { return requestArrived; }));
    }
    // Liveness: far below the five-minute time-out of the fetch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // The stop check after the lookup means that no text is delivered.
    EXPECT_TRUE(deliveries.now().empty());
}

}  // namespace
}  // namespace velmora
