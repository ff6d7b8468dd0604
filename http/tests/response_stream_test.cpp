// Responses that leave in pieces while the peer reads slowly: nothing waits
// on the peer, later requests wait behind the response and are answered in
// order, the engine is told the connection's phase, and buffers that grew
// for one large response or frame are given back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/tests/layer_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Phase = ConnectionPhase;

class Streams : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        const char* base = std::getenv("VELMORA_TEST_TMP");
        fs::path root = base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "http-streams-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // /file answers with the file, /big with a large body, anything else with its path.
        answer = [this](Event& e) {
            if (e.name != "get") return;
            const Text path = server.GetPath(e.slot, e.socket, 1);
            if (path == "/file") {
                Text file = (dir / "f.bin").string();
                EXPECT_TRUE(server.SendFile(e.slot, e.socket, file, "", {}, false, rate));
            } else if (path == "/big") {
                server.SendOk(e.slot, e.socket, Bytes(200000, 'b'), "txt");
            } else {
                server.SendOk(e.slot, e.socket, path, "txt");
            }
        };
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string makeFile(size_t size) {
        std::string content;
        for (size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
        std::ofstream(dir / "f.bin", std::ios::binary) << content;
        return content;
    }
    std::string okHead(size_t length) const {
        return "HTTP/1.1 200 OK\r\nServer: VRLN/1.00\r\nContent-Length: " + std::to_string(length) + "\r\n" +
               fileValidators((dir / "f.bin").string()) + "Content-Type: application/octet-stream\r\n\r\n";
    }
    // The bodies of the small answers, in the order they were sent.
    std::vector<std::string> smallBodies(size_t from) const {
        std::vector<std::string> out;
        for (size_t i = from; i < io.sends.size(); ++i) out.push_back(io.sends[i].substr(io.sends[i].find("\r\n\r\n") + 4));
        return out;
    }

    fs::path dir;
    int32_t rate = 0;
};

TEST_F(Streams, FileToASlowPeerLeavesOnePieceADrainAndLaterRequestsWaitInOrder) {
    const std::string content = makeFile(1000000);
    io.slowPeer = true;
    deliver("GET /file HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
    // One piece is out, nothing more until the peer reads; /a waits.
    EXPECT_EQ(names(), (std::vector<std::string>{"get"}));
    ASSERT_EQ(io.sends.size(), 1u);
    EXPECT_EQ(io.phases, (std::vector<Phase>{Phase::Responding}));
    deliver("GET /b HTTP/1.1\r\n\r\nGET /c HT");
    EXPECT_EQ(names(), (std::vector<std::string>{"get"}));
    drain();
    EXPECT_EQ(io.sends.size(), 2u);
    drain();
    // The last piece is out: /a and /b are answered after it, /c's head is unfinished.
    ASSERT_EQ(io.sends.size(), 5u);
    EXPECT_EQ(io.sends[0].size(), okHead(content.size()).size() + 409600);
    EXPECT_EQ(io.sends[1].size(), 409600u);
    EXPECT_EQ(io.sends[2].size(), 180800u);
    EXPECT_EQ(io.sends[0] + io.sends[1] + io.sends[2], okHead(content.size()) + content);
    EXPECT_EQ(smallBodies(3), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(io.phases, (std::vector<Phase>{Phase::Responding, Phase::ReadingRequest}));
    deliver("TP/1.1\r\n\r\n");
    EXPECT_EQ(smallBodies(5), (std::vector<std::string>{"/c"}));
    EXPECT_EQ(io.phases.back(), Phase::Waiting);
}

TEST_F(Streams, LargeAnswerToASlowPeerKeepsItsPiecesAndOrder) {
    io.slowPeer = true;
    deliver("GET /big HTTP/1.1\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    ASSERT_EQ(io.sends.size(), 1u);
    drain();
    drain();
    ASSERT_EQ(io.sends.size(), 4u);
    EXPECT_EQ(io.sends[0].size(), 81920u);
    EXPECT_EQ(io.sends[1].size(), 81920u);
    const Bytes answer = io.sends[0] + io.sends[1] + io.sends[2];
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), Bytes(200000, 'b'));
    EXPECT_EQ(smallBodies(3), (std::vector<std::string>{"/after"}));
    // The pending buffer that grew for it is given back.
    EXPECT_LE(state().pending.capacity(), 64u * 1024);
}

TEST_F(Streams, APeerThatKeepsSendingBehindAResponseIsClosed) {
    makeFile(1000000);
    io.slowPeer = true;
    deliver("GET /file HTTP/1.1\r\n\r\n");
    const std::string request = "GET /x HTTP/1.1\r\n\r\n";
    std::string flood;
    while (flood.size() < 300 * 1024) flood += request;
    for (size_t at = 0; at < flood.size() && io.closed.empty(); at += 8192) deliver(std::string_view(flood).substr(at, 8192));
    EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
    EXPECT_EQ(names(), (std::vector<std::string>{"get"}));
}

TEST_F(Streams, ASendThatFailsMidFileEndsTheStream) {
    makeFile(1000000);
    io.slowPeer = true;
    io.failAfter = 1;
    deliver("GET /file HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
    drain();
    // The second piece failed (the engine closes such a connection): nothing
    // more is sent, and /a, which waited behind it, is not answered.
    EXPECT_EQ(io.sends.size(), 2u);
    EXPECT_EQ(state().stream, nullptr);
}

TEST_F(Streams, PhasesOfUnfinishedHeadsAndBodies) {
    struct Case {
        const char* what;
        std::vector<std::string> deliveries;
        std::vector<Phase> phases;
    };
    const Case cases[] = {
        // Responding from the moment a request is whole until its answer
        // is handed over; a request whose first bytes came with the end of
        // the previous one starts ReadingRequest anew.
        {"whole requests",
         {"GET /a HTTP/1.1\r\n\r\n", "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"},
         {Phase::Responding, Phase::Waiting, Phase::Responding, Phase::Waiting}},
        {"head in two", {"GET /a HTTP/1.1\r\n", "Host: x\r\n", "\r\n"},
         {Phase::ReadingRequest, Phase::Responding, Phase::Waiting}},
        {"post head in two", {"POST /p HTTP/1.1\r\nContent-", "Length: 1\r\n\r\nx"},
         {Phase::ReadingRequest, Phase::Responding, Phase::Waiting}},
        {"body in three", {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a", "bc"},
         {Phase::ReadingRequest, Phase::Responding, Phase::Waiting}},
        {"request then half a head", {"GET /a HTTP/1.1\r\n\r\nGE", "T /b HTTP/1.1\r\n\r\n"},
         {Phase::Responding, Phase::ReadingRequest, Phase::Responding, Phase::Waiting}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUpLayer(true);
        for (const std::string& d : c.deliveries) deliver(d);
        EXPECT_EQ(io.phases, c.phases);
        io.phases.clear();
    }
}

TEST_F(Streams, ThrottledFileReturnsAtOnceAndArrivesWholeFromTheTimer) {
    const std::string content = makeFile(2000000);
    rate = 409600;
    deliver("GET /file HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
    {
        // Two pieces fill the first window; the rest waits for the timer.
        std::lock_guard<std::mutex> hold(io.mutex);
        EXPECT_LT(io.sends.size(), 5u);
    }
    // The file, then the answer to /a (one send of more than one byte).
    const size_t total = okHead(content.size()).size() + content.size() + 2;
    ASSERT_TRUE(io.waitForBytes(total));
    // The timer thread is done with the connection once it is Waiting again
    // and has let go of its lock (the next test replaces the table).
    ASSERT_TRUE(io.waitForPhase(ConnectionPhase::Waiting));
    { std::lock_guard<LazyLock> released(state().lock); }
    std::lock_guard<std::mutex> hold(io.mutex);
    EXPECT_EQ(io.all().substr(0, okHead(content.size()).size() + content.size()), okHead(content.size()) + content);
    EXPECT_EQ(smallBodies(io.sends.size() - 1), (std::vector<std::string>{"/a"}));
}

TEST_F(Streams, LargePacketsAndManyEmptyItemsLeaveNoLargeBuffersBehind) {
    answer = nullptr;
    std::vector<Bytes> items;
    auto int32le = [](int32_t v) {
        Bytes b(4, '\0');
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
        return b;
    };
    Bytes payload = int32le(100000);
    for (int i = 0; i < 100000; ++i) payload += int32le(0);
    const Bytes frame = Bytes("VRPT\0\1", 6) + int32le(static_cast<int32_t>(payload.size())) + payload;
    size_t itemsSeen = 0;
    answer = [&](Event& e) {
        if (e.name != "array") return;
        EXPECT_EQ(server.GetPacketArray(e.slot, items), 1);
        itemsSeen = items.size();
    };
    // The frame arrives in small pieces; it is appended, and reserved once its header is in.
    deliver(std::string_view(frame).substr(0, 4));
    for (size_t at = 4; at < frame.size(); at += 1000) deliver(std::string_view(frame).substr(at, 1000));
    EXPECT_EQ(itemsSeen, 100000u);
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](const Bytes& b) { return b.empty(); }));
    EXPECT_LE(state().packetPayload.capacity(), 64u * 1024);
    EXPECT_LE(state().packetItems.capacity() * sizeof(ItemSpan), 64u * 1024);
    EXPECT_LT(state().packetBuffer.capacity(), 64u);
}

}  // namespace
}  // namespace velmora::testing
