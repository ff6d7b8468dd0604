// Request assembly over a recording transport: which callbacks run, in
// which order, with which parts, and what is flushed after them.
#include <gtest/gtest.h>

#include <ctime>

#include "http/tests/layer_fixture.h"

namespace velmora::testing {
namespace {

using Names = std::vector<std::string>;

class Assembly : public LayerTest {
protected:
    // Every GET is answered with its own path as the body.
    void answerWithPath() {
        answer = [this](Event& e) {
            if (e.name == "get") server.SendOk(e.slot, e.socket, server.GetPath(e.slot, e.socket, 1), "txt");
            if (e.name == "post" && e.postState == 2) server.SendOk(e.slot, e.socket, "posted", "txt");
        };
    }
    // The bodies of the sent responses (everything after the blank line).
    std::vector<std::string> sentBodies() const {
        std::vector<std::string> out;
        for (const Bytes& s : io.sends) out.push_back(s.substr(s.find("\r\n\r\n") + 4));
        return out;
    }
};

TEST_F(Assembly, PipelinedGetsEachGetTheirFlushInOrder) {
    answerWithPath();
    deliver("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(names(), (Names{"get", "get"}));
    EXPECT_EQ(sentBodies(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(state().nesting, 0);
    EXPECT_EQ(state().mode, ConnMode::New);
    for (const Event& e : events) {
        EXPECT_EQ(e.slot, kSlot);
        EXPECT_EQ(e.socket, kSocket);
        EXPECT_EQ(e.tag, kTag);
    }
}

// Two pipelined requests split into two deliveries at every byte: the
// result never depends on where the stream was cut.
TEST_F(Assembly, AnySplitOfTwoPipelinedRequestsGivesTheSameRequests) {
    const std::string stream =
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n";
    answerWithPath();
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        handleClose(*rec, kSlot, kSocket);
        handleAccept(*rec, kSlot, kSocket, 0, "127.0.0.1", 40000);
        events.clear();
        io.sends.clear();
        deliver(std::string_view(stream).substr(0, cut));
        deliver(std::string_view(stream).substr(cut));
        Bytes body;
        for (const Event& e : events) {
            if (e.name == "post") body += e.part;
        }
        EXPECT_EQ(body, "abc");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().name, "get");
        EXPECT_EQ(events.back().name, "get");
        EXPECT_EQ(events.back().postState, -1);
        EXPECT_EQ(sentBodies(), (std::vector<std::string>{"/a", "posted", "/b"}));
        EXPECT_EQ(state().mode, ConnMode::New);
    }
}

TEST_F(Assembly, GetHeadSplitOverDeliveriesIsProcessedOnceComplete) {
    deliver("GET /a HTTP/1.1\r\nHo");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state().mode, ConnMode::GetHeadPending);
    deliver("st: x\r\n\r");
    EXPECT_TRUE(events.empty());
    deliver("\n");
    EXPECT_EQ(names(), (Names{"get"}));
    EXPECT_EQ(server.GetHost(kSlot, 1), "x");
    EXPECT_EQ(server.GetRequestHead(kSlot, 1), "GET /a HTTP/1.1\r\nHost: x");
}

TEST_F(Assembly, PostWithoutBodyThenGet) {
    answerWithPath();
    deliver("POST /a HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /g HTTP/1.1\r\n\r\n");
    ASSERT_EQ(names(), (Names{"post", "get"}));
    EXPECT_EQ(events[0].postState, 2);
    EXPECT_EQ(events[0].part, "");
    EXPECT_EQ(sentBodies(), (std::vector<std::string>{"posted", "/g"}));
}

TEST_F(Assembly, PostBodyInThreeDeliveriesGivesStatesZeroOneTwo) {
    std::vector<std::pair<int32_t, int32_t>> lengths;
    answer = [&](Event& e) {
        int32_t length = 0, received = 0;
        Bytes part;
        server.GetPostData(e.slot, e.socket, length, received, part);
        lengths.emplace_back(length, received);
        EXPECT_EQ(server.GetPath(e.slot, e.socket, 2), "/up");
        server.SendOk(e.slot, e.socket, "ok" + std::to_string(e.postState), "txt");
    };
    deliver("POST /up HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
    EXPECT_TRUE(io.sends.empty());
    deliver("def");
    EXPECT_TRUE(io.sends.empty());
    deliver("ghi");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].postState, 0);
    EXPECT_EQ(events[1].postState, 1);
    EXPECT_EQ(events[2].postState, 2);
    EXPECT_EQ(events[0].part, "abc");
    EXPECT_EQ(events[1].part, "def");
    EXPECT_EQ(events[2].part, "ghi");
    EXPECT_EQ(lengths, (std::vector<std::pair<int32_t, int32_t>>{{9, 3}, {9, 6}, {9, 9}}));
    // Only the response written after the last part is sent.
    ASSERT_EQ(io.sends.size(), 1u);
    EXPECT_NE(io.sends[0].find("ok2"), std::string::npos);
    EXPECT_EQ(state().mode, ConnMode::New);
}

TEST_F(Assembly, PostHeadInTwoDeliveriesAndHeadOnlyFirst) {
    deliver("POST /a HTTP/1.1\r\nContent-Le");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(state().mode, ConnMode::PostHeadPending);
    deliver("ngth: 2\r\n\r\n");
    ASSERT_EQ(names(), (Names{"post"}));
    EXPECT_EQ(events[0].postState, 0);  // the body is still to come
    deliver("xy");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].postState, 2);
    EXPECT_EQ(events[1].part, "xy");
}

TEST_F(Assembly, BodyBeyondContentLengthIsCutAndTheRestStartsTheNextRequest) {
    deliver("POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n1234567890");
    ASSERT_EQ(names(), (Names{"post", "raw"}));
    EXPECT_EQ(events[0].part, "1234");
    EXPECT_EQ(events[0].postState, 2);

    // The same in a continuation delivery.
    setUpLayer(true);
    answerWithPath();
    deliver("POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n12");
    deliver("34GET /next HTTP/1.1\r\n\r\n");
    ASSERT_EQ(names(), (Names{"post", "post", "get"}));
    EXPECT_EQ(events[1].part, "34");
    EXPECT_EQ(events[1].postState, 2);
    EXPECT_EQ(sentBodies(), (std::vector<std::string>{"posted", "/next"}));
}

TEST_F(Assembly, OtherMethodsSwitchTheConnectionToRawForGood) {
    for (const char* first : {"PUT / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n", "\r\nGET / HTTP/1.1\r\n\r\n", "x"}) {
        SCOPED_TRACE(first);
        setUpLayer(true);
        Bytes raw;
        answer = [&](Event& e) { server.GetRawData(e.slot, e.socket, raw); };
        deliver(first);
        EXPECT_EQ(names(), (Names{"raw"}));
        EXPECT_EQ(raw, first);
        deliver("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(names(), (Names{"raw", "raw"}));
        EXPECT_EQ(raw, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(state().rawData, "");  // only set while onRawData runs
        EXPECT_EQ(state().mode, ConnMode::RawTcp);
    }
}

TEST_F(Assembly, HeadRequestGetsNoBodyAndClearsTheFlag) {
    answer = [&](Event& e) {
        EXPECT_EQ(state().headRequest, 1);
        server.SendOk(e.slot, e.socket, "abc", "html");
    };
    deliver("HEAD /x HTTP/1.1\r\n\r\n");
    ASSERT_EQ(io.sends.size(), 1u);
    EXPECT_EQ(io.sends[0],
              "HTTP/1.1 200 OK\r\nServer: VRLN/1.00\r\nContent-Length: 3\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(state().headRequest, 0);
}

TEST_F(Assembly, RangedGetIsNotFlushedButRangedHeadIs) {
    answer = [&](Event& e) { server.SendOk(e.slot, e.socket, "r", "txt"); };
    deliver("GET /f HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n");
    EXPECT_EQ(names(), (Names{"range"}));
    EXPECT_TRUE(io.sends.empty());
    EXPECT_EQ(state().pendingKind, kOk);
    EXPECT_EQ(server.GetRange(kSlot), "0-9");
    deliver("HEAD /f HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n");
    EXPECT_EQ(names(), (Names{"range", "range"}));
    EXPECT_EQ(io.sends.size(), 1u);
}

// However a client spells the header names, the body stays a body (never
// run as a request) and a range request reaches the range handler.
TEST_F(Assembly, HeaderNamesInAnyLetterCase) {
    answerWithPath();
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
    for (const char* name : {"Content-Length", "content-length", "CONTENT-LENGTH"}) {
        SCOPED_TRACE(name);
        setUpLayer(true);
        answerWithPath();
        deliver("POST /p HTTP/1.1\r\n" + std::string(name) + ": " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                smuggled);
        EXPECT_EQ(names(), (Names{"post"}));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].part, smuggled);
        EXPECT_EQ(events[0].postState, 2);
    }
    for (const char* name : {"Range", "range", "RANGE"}) {
        SCOPED_TRACE(name);
        setUpLayer(true);
        deliver("GET /f HTTP/1.1\r\n" + std::string(name) + ": bytes=0-1\r\n\r\n");
        EXPECT_EQ(names(), (Names{"range"}));
        EXPECT_EQ(server.GetRange(kSlot), "0-1");
    }
}

// "Connection: close", or HTTP/1.0 without keep-alive: the answer goes out,
// then the connection ends; a request behind it is not answered.
TEST_F(Assembly, ClientsThatAskForACloseGetTheirAnswerThenTheClose) {
    struct Case {
        const char* request;
        bool closes;
    };
    const Case cases[] = {
        {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"GET /a HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", true},
        {"GET /a HTTP/1.0\r\nHost: x\r\n\r\n", true},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nX-Connection: close\r\n\r\n", false},
        {"POST /a HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        setUpLayer(true);
        answerWithPath();
        io.sends.clear();
        io.closed.clear();
        deliver(std::string(c.request) + "GET /b HTTP/1.1\r\n\r\n");
        ASSERT_FALSE(io.sends.empty());
        EXPECT_EQ(io.closed.size(), c.closes ? 1u : 0u);
        EXPECT_EQ(io.sends.size(), c.closes ? 1u : 2u);
    }
    // To a slow peer the close waits until the answer is out.
    setUpLayer(true);
    answerWithPath();
    io.closed.clear();
    io.slowPeer = true;
    deliver("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(io.closed.empty());
    io.queued = 0;
    handleDrain(*rec, kSlot, kSocket);
    EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
}

// Keep-alive answers that had to wait in the queue (a small one sent at
// once, a large one sent as a stream with a request pipelined behind it):
// the drain events that follow continue them and end nothing, and the
// connection answers the next request after them, and the one after that.
TEST_F(Assembly, KeepAliveAnswersThatWaitedForTheDrainKeepTheConnection) {
    for (const std::string first : {"/a", "/big"}) {
        SCOPED_TRACE(first);
        setUpLayer(true);
        answer = [this](Event& e) {
            if (e.name != "get") return;
            const Text path = server.GetPath(e.slot, e.socket, 1);
            server.SendOk(e.slot, e.socket, path == "/big" ? Bytes(200000, 'b') : path, "txt");
        };
        io.sends.clear();
        io.closed.clear();
        io.slowPeer = true;
        deliver("GET " + first + " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
        // The peer reads whatever is queued, until both answers are out.
        for (int i = 0; i < 10 && !io.all().ends_with("\r\n\r\n/next"); ++i) drain();
        ASSERT_TRUE(io.all().ends_with("\r\n\r\n/next"));
        drain();
        EXPECT_TRUE(io.closed.empty());
        EXPECT_EQ(names(), (Names{"get", "get"}));
        for (const char* later : {"/second", "/third"}) {
            deliver("GET " + std::string(later) + " HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(io.all().ends_with("\r\n\r\n" + std::string(later))) << later;
            drain();
            EXPECT_TRUE(io.closed.empty()) << later;
        }
        EXPECT_EQ(state().mode, ConnMode::New);
        EXPECT_EQ(state().stream, nullptr);
    }
}

TEST_F(Assembly, ChunkedRequestsCloseTheConnection) {
    for (const char* request : {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n",
                                "GET /a HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        setUpLayer(true);
        deliver(request);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
        io.closed.clear();
    }
}

TEST_F(Assembly, BadContentLengthClosesTheConnection) {
    for (const char* value : {"-1", "abc", "", "4x", "99999999999"}) {
        SCOPED_TRACE(value);
        setUpLayer(true);
        io.closed.clear();
        deliver("POST /a HTTP/1.1\r\nContent-Length: " + std::string(value) + "\r\n\r\nbody");
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
        deliver("GET / HTTP/1.1\r\n\r\n");  // bytes still in flight are dropped
        EXPECT_TRUE(events.empty());
    }
}

// A byte that may not stand in a head gets 400 and the close, as nginx
// gives: a NUL anywhere (cut there, the head would lose the Content-Length
// behind it and the body would be taken for a request), a control byte or
// DEL in the request line.
TEST_F(Assembly, ForbiddenBytesInAHeadGet400AndTheClose) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "GET /a\0 HTTP/1.1\r\nContent-Length: 18\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"s,
        "GET /a HTTP/1.1\r\nX: \0\r\nContent-Length: 18\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n"s,
        "HEAD /a\x01b HTTP/1.1\r\n\r\n"s,
        "GET /a\x7f HTTP/1.1\r\nX: a\r\n\r\n"s,
        "GET /a HTTP/1.1\x1b\r\n\r\n"s,
        "POST /p HTTP/1.1\r\nX: \0\r\nContent-Length: 2\r\n\r\nab"s,
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        setUpLayer(true);
        answerWithPath();
        io.closed.clear();
        io.sends.clear();
        deliver(request);
        EXPECT_TRUE(events.empty());
        ASSERT_EQ(io.sends.size(), 1u);
        EXPECT_TRUE(io.sends[0].starts_with("HTTP/1.1 400 Bad Request\r\n"));
        EXPECT_NE(io.sends[0].find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
        deliver("GET /late HTTP/1.1\r\n\r\n");  // nothing more is read
        EXPECT_TRUE(events.empty());
    }
    // GBK text bytes, and tabs or other control bytes in a header value,
    // are no such bytes (nginx passes them on too).
    setUpLayer(true);
    answerWithPath();
    io.sends.clear();
    io.closed.clear();
    deliver("GET /\xc4\xe3 HTTP/1.1\r\nX:\ta\r\nUser-Agent: odd\x01\x7f\r\n\r\n");
    EXPECT_EQ(names(), (Names{"get"}));
    EXPECT_TRUE(io.closed.empty());
}

TEST_F(Assembly, BufferedHeadIsLimitedTo64KiB) {
    const std::string start = "GET /a HTTP/1.1\r\nX: ";
    deliver(start + std::string(64 * 1024 - start.size(), 'x'));
    EXPECT_TRUE(io.closed.empty());
    deliver("y");
    EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
    EXPECT_TRUE(events.empty());
}

TEST_F(Assembly, NestingLimitDropsTheRestOfADelivery) {
    std::string many;
    for (int i = 0; i < 10005; ++i) many += "GET \r\n\r\n";
    deliver(many);
    EXPECT_EQ(events.size(), 10001u);
    EXPECT_EQ(state().nesting, 0);
}

TEST_F(Assembly, NothingOfAConnectionReachesTheNextOneOnTheSlot) {
    answer = [&](Event& e) {
        if (e.name == "range") server.SendOk(e.slot, e.socket, "left over", "txt");
    };
    deliver("GET /f HTTP/1.1\r\nRange: bytes=0-1\r\n\r\nPOST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
    server.SetConnValue(kSlot, 9);
    handleClose(*rec, kSlot, kSocket);
    EXPECT_EQ(events.back().name, "disconnect");
    EXPECT_EQ(events.back().value, 9);
    handleAccept(*rec, kSlot, kSocket + 1, 0, "127.0.0.2", 1234);
    EXPECT_EQ(events.back().name, "connect");
    EXPECT_EQ(events.back().value, 0);
    EXPECT_EQ(server.GetRequestHead(kSlot, 1), "");
    EXPECT_EQ(server.GetRequestHead(kSlot, 2), "");
    EXPECT_EQ(server.GetConnValue(kSlot), 0);
    answer = nullptr;
    handleReceive(*rec, kSlot, kSocket + 1, "GET /new HTTP/1.1\r\n\r\n");
    EXPECT_EQ(events.back().name, "get");
    EXPECT_TRUE(io.sends.empty());  // the old connection's response was dropped
}

// GETs that follow the previous one within a second count up; HEAD requests
// are not counted; POSTs completed at once count with a 2 s window. The
// clock is whole seconds, so a run that straddles a second is repeated.
TEST_F(Assembly, BurstCountersWithinOneClockSecond) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        setUpLayer(true);
        std::vector<int32_t> bursts;
        answer = [&](Event& e) {
            bursts.push_back(e.name == "post" ? server.GetPostBurst(e.slot) : server.GetGetBurst(e.slot));
        };
        const std::time_t before = std::time(nullptr);
        deliver("GET /1 HTTP/1.1\r\n\r\nHEAD /h HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"
                "POST /p HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\nPOST /q HTTP/1.1\r\n\r\n");
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(names(), (Names{"get", "get", "get", "post", "get", "post"}));
        EXPECT_EQ(bursts, (std::vector<int32_t>{0, 0, 1, 0, 2, 1}));
        EXPECT_EQ(server.GetGetBurst(0), 0);
        return;
    }
    GTEST_SKIP() << "the clock second changed during every attempt";
}

TEST_F(Assembly, CallbacksGetTheConnectionValue) {
    server.SetConnValue(kSlot, 1234);
    deliver("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, 1234);
}

}  // namespace
}  // namespace velmora::testing
