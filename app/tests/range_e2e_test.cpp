// Range requests for files under the public folder against a real server:
// the first range only, unparsable values ignored, every way out of the
// folder answered 404, and the slot's busy flag always cleared again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "app/tests/service_harness.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Records the slot's busy flag right after each range request was handled.
class BusyProbe {
public:
    void record(int flag) {
        std::lock_guard<std::mutex> hold(m_);
        flags_.push_back(flag);
        cv_.notify_all();
    }
    // The next recorded flag; -1 when none came within the deadline.
    int next() {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !flags_.empty(); })) return -1;
        int f = flags_.front();
        flags_.pop_front();
        return f;
    }
    std::atomic<bool> presetBusy{false};

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<int> flags_;
};

class RangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('A' + i % 26));
        fs::create_directories(h_.publicDir() / "files");
        std::ofstream(h_.publicDir() / "files" / "app.zip", std::ios::binary) << content_;
        std::ofstream(h_.root() / "secret.txt") << "secret";
        fs::create_symlink(h_.root() / "secret.txt", h_.publicDir() / "out.txt");

        RequestCallbacks callbacks = applicationCallbacks();
        callbacks.onRangeGet = [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
            ConnectionGuardTable& guard = h_.service().guardTable;
            if (probe_.presetBusy) guard.markBusy(slot);
            onRangeGet(slot, socket, value, tag);
            probe_.record(guard.isBusy(slot));
            guard.clearBusy(slot);
        };
        ASSERT_TRUE(h_.start(callbacks));
    }

    std::string rangeGet(const std::string& target, const std::string& range) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range + "\r\n\r\n";
    }

    ServiceHarness h_;
    BusyProbe probe_;
    std::string content_;
};

TEST_F(RangeTest, ServesTheFirstRangeOfAFileInsideThePublicFolder) {
    struct Case {
        std::string target;
        std::string range;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/files/app.zip", "0-4", 206, content_.substr(0, 5)},
        {"/files/app.zip", "0-99,200-299", 206, content_.substr(0, 100)},
        {"/files/app.zip", "500-", 206, content_.substr(500)},
        {"/files/app.zip", "-100", 206, content_.substr(900)},
        {"/files%2Fapp.zip", "0-0", 206, content_.substr(0, 1)},
        {"/files/app.zip", "2000-", 416, ""},
        {"/files/missing.zip", "0-", 404, ""},
        {"/../secret.txt", "0-", 404, ""},
        {"/files/../../secret.txt", "0-", 404, ""},
        {"/%2e%2e/secret.txt", "0-", 404, ""},
        {"/" + (h_.root() / "secret.txt").string(), "0-", 404, ""},  // "//tmp/..." absolute
        {"/out.txt", "0-", 404, ""},                                  // symbolic link leading out
        {"/files\\app.zip", "0-", 404, ""},
        {"/files/app.zip%00", "0-", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.range);
        TestClient client;
        ASSERT_TRUE(client.connect(h_.port()));
        ASSERT_TRUE(client.send(rangeGet(c.target, c.range)));
        std::optional<HttpReply> reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status != 404) {
            EXPECT_EQ(reply->body, c.body);
        }
        EXPECT_EQ(reply->body.find("secret"), std::string::npos);
        EXPECT_EQ(probe_.next(), 0);
    }
}

TEST_F(RangeTest, UnparsableRangesAndBusySlotsGetNoAnswer) {
    TestClient client;
    ASSERT_TRUE(client.connect(h_.port()));
    // Each bad request is followed by an update query on the same connection:
    // the first answer that arrives is the query's.
    for (const std::string range : {"0-99,abc", "0-99,,5-6", "abc"}) {
        SCOPED_TRACE(range);
        ASSERT_TRUE(client.send(rangeGet("/files/app.zip", range) + "GET /gx/none/sfgx HTTP/1.1\r\n\r\n"));
        std::optional<HttpReply> reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Content-Range"), "");
        EXPECT_EQ(probe_.next(), 0);
    }
    // A slot that is still busy: the request is dropped and the flag kept.
    probe_.presetBusy = true;
    ASSERT_TRUE(client.send(rangeGet("/files/app.zip", "0-4") + "GET /gx/none/sfgx HTTP/1.1\r\n\r\n"));
    std::optional<HttpReply> reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Content-Range"), "");
    EXPECT_EQ(probe_.next(), 1);
}

}  // namespace
}  // namespace velmora
