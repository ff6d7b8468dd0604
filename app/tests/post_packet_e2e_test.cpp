// POST bodies, packet frames and raw TCP against a real server: bodies are
// collected and answered with nothing, packets get their fixed replies, raw
// data is swallowed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/tests/service_harness.h"
#include "http/packet_frame.h"
#include "platform/text_codec.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

// What a wrapped handler saw, in order, with a bounded wait for the next one.
class EventLog {
public:
    void push(std::string e) {
        std::lock_guard<std::mutex> hold(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::string next() {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !events_.empty(); })) return "<none>";
        std::string e = events_.front();
        events_.pop_front();
        return e;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

class PostPacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        h_.addProject({"demo", "1", "", "", ""});
        RequestCallbacks callbacks = applicationCallbacks();
        callbacks.onPostData = [this](int32_t slot, int32_t socket, int32_t value, int32_t tag, int32_t state) {
            onPostData(slot, socket, value, tag, state);
            std::string e = "post " + std::to_string(state);
            if (state == 2) {
                // On the connection's own thread: what the handler left behind.
                Bytes left;
                h_.service().guardTable.takeBuffer(slot, left);
                e += left.empty() ? " empty" : " left:" + left;
            }
            log_.push(e);
        };
        callbacks.onRawData = [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
            onRawData(slot, socket, value, tag);
            log_.push("raw");
        };
        ASSERT_TRUE(h_.start(callbacks));
    }

    // Reads one frame; returns its type and payload.
    std::optional<std::pair<FrameType, std::string>> readFrame(TestClient& c) {
        std::optional<std::string> head = c.readExactly(kFrameHeaderSize);
        if (!head || head->substr(0, 4) != "VRPT") return std::nullopt;
        int32_t length = readInt32(head->data() + 6);
        std::optional<std::string> payload = c.readExactly(static_cast<size_t>(length));
        if (!payload) return std::nullopt;
        FrameScan scan = scanFrame(*head + *payload, 1 << 20);
        if (scan.status != FrameScan::Complete) return std::nullopt;
        return std::make_pair(scan.type, *payload);
    }

    // Sends an update query and checks that its answer is the first thing
    // the connection receives.
    void expectOnlyTheQueryAnswer(TestClient& c) {
        ASSERT_TRUE(c.send("GET /gx/demo/sfgx HTTP/1.1\r\n\r\n"));
        std::optional<HttpReply> reply = c.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "1");
    }

    ServiceHarness h_;
    EventLog log_;
};

TEST_F(PostPacketTest, PostBodyInOnePieceIsCollectedWithoutAnswer) {
    TestClient c;
    ASSERT_TRUE(c.connect(h_.port()));
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nContent-Length: 9\r\n\r\nabcdefghi"));
    EXPECT_EQ(log_.next(), "post 2 empty");
    expectOnlyTheQueryAnswer(c);
}

TEST_F(PostPacketTest, PostBodyInThreePiecesIsCollectedWithoutAnswer) {
    TestClient c;
    ASSERT_TRUE(c.connect(h_.port()));
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nContent-Length: 9\r\n\r\naaa"));
    EXPECT_EQ(log_.next(), "post 0");
    ASSERT_TRUE(c.send("bbb"));
    EXPECT_EQ(log_.next(), "post 1");
    ASSERT_TRUE(c.send("ccc"));
    EXPECT_EQ(log_.next(), "post 2 empty");
    expectOnlyTheQueryAnswer(c);
}

// The upload is kept up to the packet limit (1200 KiB by default): a POST
// declaring more is closed before any of it is kept.
TEST_F(PostPacketTest, PostDeclaringMoreThanThePacketLimitIsClosed) {
    for (int32_t declared : {1200 * 1024, 1200 * 1024 + 1}) {
        SCOPED_TRACE(declared);
        TestClient c;
        ASSERT_TRUE(c.connect(h_.port()));
        ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\nabc"));
        EXPECT_EQ(log_.next(), "post 0");
        if (declared > 1200 * 1024) {
            EXPECT_TRUE(c.waitClosed(5000));
        } else {
            ASSERT_TRUE(c.send(std::string(static_cast<size_t>(declared) - 3, 'x')));
            std::string e;
            while ((e = log_.next()) == "post 1") {
            }
            EXPECT_EQ(e, "post 2 empty");
            expectOnlyTheQueryAnswer(c);
        }
    }
}

TEST_F(PostPacketTest, DataPacketsAreEachAnsweredAndArraysGetTwoItems) {
    const std::string received = utf8ToGbk("收到的数据");
    TestClient c;
    ASSERT_TRUE(c.connect(h_.port()));
    Bytes frames;
    appendDataFrame(frames, "first", false, 0);
    appendDataFrame(frames, "second", false, 0);
    ASSERT_TRUE(c.send(frames));
    for (int i = 0; i < 2; ++i) {
        auto frame = readFrame(c);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first, FrameType::Data);
        EXPECT_EQ(frame->second, received);
    }

    Bytes array;
    const std::vector<Bytes> items = {"x", "yy", "zzz"};
    appendArrayFrame(array, items, false, 0);
    ASSERT_TRUE(c.send(array));
    auto frame = readFrame(c);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, FrameType::Array);
    std::vector<Bytes> got;
    ASSERT_TRUE(parseFrameItems(frame->second, got));
    EXPECT_EQ(got, (std::vector<Bytes>{utf8ToGbk("数组发送"), utf8ToGbk("数组内容")}));

    // Nothing else follows: after our end of the stream the server closes
    // without having sent another byte.
    ASSERT_TRUE(c.shutdownWrite());
    EXPECT_TRUE(c.waitClosed(10000));
    EXPECT_EQ(c.received(), "");
}

TEST_F(PostPacketTest, RawTcpIsSwallowed) {
    TestClient c;
    ASSERT_TRUE(c.connect(h_.port()));
    ASSERT_TRUE(c.send("HELLO RAW\r\n"));
    EXPECT_EQ(log_.next(), "raw");
    ASSERT_TRUE(c.send("more raw bytes"));
    EXPECT_EQ(log_.next(), "raw");
    ASSERT_TRUE(c.shutdownWrite());
    EXPECT_TRUE(c.waitClosed(10000));
    EXPECT_EQ(c.received(), "");
}

}  // namespace
}  // namespace velmora
