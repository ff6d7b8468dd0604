// Where one request ends and the next begins, as a proxy in front sees it:
// a GET or HEAD body declared by Content-Length is read and dropped, never
// run as a request; disagreeing lengths and any Transfer-Encoding end the
// connection before a callback runs.
#include <gtest/gtest.h>

#include "http/tests/layer_fixture.h"

namespace velmora::testing {
namespace {

using Names = std::vector<std::string>;

class Bodies : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        answer = [this](Event& e) {
            if (e.name == "get" || e.name == "range") paths.push_back(server.GetPath(e.slot, e.socket, 1));
            if (e.name == "post") paths.push_back("post:" + e.part);
        };
    }
    void reconnect() {
        handleClose(*rec, kSlot, kSocket);
        handleAccept(*rec, kSlot, kSocket, 0, "127.0.0.1", 40000);
        events.clear();
        paths.clear();
        io.closed.clear();
    }
    std::vector<std::string> paths;
};

// The smuggling request: its body looks like the start of a request whose
// head a later request would complete.
std::string withBody(const std::string& method, const std::string& target) {
    const std::string body = "GET /smuggled HTTP/1.1\r\nX-Swallow: ";
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST_F(Bodies, GetAndHeadBodiesAreDroppedAtEverySplit) {
    for (const std::string method : {"GET", "HEAD"}) {
        const std::string stream = withBody(method, "/a") + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n" +
                                   withBody("GET", "/c") + "GET /d HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n";
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            SCOPED_TRACE(method + " cut at " + std::to_string(cut));
            reconnect();
            if (cut > 0) deliver(std::string_view(stream).substr(0, cut));
            deliver(std::string_view(stream).substr(cut));
            EXPECT_EQ(paths, (Names{"/a", "/b", "/c", "/d"}));
            EXPECT_TRUE(io.closed.empty());
            EXPECT_EQ(state().mode, ConnMode::New);
        }
    }
}

TEST_F(Bodies, BodyInManyDeliveriesIsDroppedWholeThenTheNextRequestRuns) {
    deliver("GET /a HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(paths, (Names{"/a"}));
    EXPECT_EQ(state().mode, ConnMode::BodyDiscard);
    const std::string fakeRequest = "GET /smuggled HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 99; ++i) deliver(std::string(1000 - fakeRequest.size(), 'x') + fakeRequest);
    EXPECT_EQ(state().mode, ConnMode::BodyDiscard);
    deliver(std::string(1000, 'y') + "GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(paths, (Names{"/a", "/b"}));
    EXPECT_EQ(state().mode, ConnMode::New);
}

// The body of a request answered by a stream arrives while the stream is
// still leaving: it waits behind it and is dropped afterwards.
TEST_F(Bodies, BodyThatArrivesBehindAStreamIsStillDropped) {
    answer = [this](Event& e) {
        paths.push_back(server.GetPath(e.slot, e.socket, 1));
        server.SendOk(e.slot, e.socket, std::string(200000, 'z'), "txt");
    };
    io.slowPeer = true;
    deliver("GET /a HTTP/1.1\r\nContent-Length: 30\r\n\r\nGET /smugg");
    deliver("led HTTP/1.1\r\nX-Sw: GET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(paths, (Names{"/a"}));
    for (int i = 0; i < 10 && paths.size() < 2; ++i) drain();
    EXPECT_EQ(paths, (Names{"/a", "/b"}));
}

TEST_F(Bodies, DisagreeingLengthsAndTransferEncodingsCloseBeforeAnyCallback) {
    const std::vector<std::string> requests = {
        "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabcGET /x HTTP/1.1\r\n\r\n",
        "POST /p HTTP/1.1\r\ncontent-length: 30\r\nContent-Length: 3\r\n\r\nabcGET /x HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 29\r\n\r\nGET /x HTTP/1.1\r\nX-Swallow: ",
        "HEAD /a HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nContent-Length: +5\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
        "GET /a HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        reconnect();
        deliver(request);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
        deliver("GET /later HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(Bodies, RepeatedEqualLengthsAreOneLength) {
    deliver("POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(paths, (Names{"post:abc", "/b"}));
    EXPECT_TRUE(io.closed.empty());
}

}  // namespace
}  // namespace velmora::testing