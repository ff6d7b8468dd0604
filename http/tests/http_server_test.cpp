// The HTTP layer over the real engine: a server on 127.0.0.1 and raw
// sockets as the client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "http/http_server.h"
#include "http/tests/file_validators.h"
#include "http/packet_frame.h"
#include "http/tests/wire_client.h"
#include "net/tcp_server.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Records one callback the server made: its kind, the arguments it got, the post state (-1 for
// every kind but post) and any data it carried.
struct Seen {
    std::string name;
    int32_t slot, socket, value, tag, postState;
    Bytes data;
};

// A line "Date: <any HTTP date>\r\n" becomes "Date: D\r\n", and Last-Modified is treated the same
// way, so expected answers can be written out literally.
std::string withoutDates(std::string response) {
    static const std::regex date(
        "(Date|Last-Modified): [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
    return std::regex_replace(response, date, "$1: D\r\n");
}

// The bytes that appendInt32 writes for v, as a Bytes string.
Bytes int32le(int32_t v) {
    Bytes out;
    appendInt32(out, v);
    return out;
}

// A packet frame is "VRPT", a zero byte, the type byte, the payload size through int32le, then the
// payload. The head is 4 + 1 + 1 + 4 = 10 bytes, so frame(0, "one") is 13 bytes.
Bytes frame(int type, std::string_view payload) {
    return Bytes("VRPT") + '\0' + static_cast<char>(type) + int32le(static_cast<int32_t>(payload.size())) +
           Bytes(payload);
}

// Fixture that runs a real HttpServer on a free loopback port, with a fresh temporary directory
// for each test. Every callback records a Seen entry under mutex, and the test thread waits for
// those entries with waitFor.
class LiveServer : public ::testing::Test {
protected:
    static constexpr int32_t kTag = 4242;

    // The engine is set up once for the whole suite; the tests then start and stop servers on it.
    static void SetUpTestSuite() { ASSERT_TRUE(setUpEngine()); }

    void SetUp() override {
        const char* base = std::getenv("VELMORA_TEST_TMP");
        const fs::path root = base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "http-live-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override {
        // Stop runs before the directory is removed. For a test that already stopped its server,
        // this second Stop just returns 0, as StartClampsAndNormalises checks.
        server.Stop();
        fs::remove_all(dir);
    }

    void record(std::string name, int32_t slot, int32_t socket, int32_t value, int32_t tag, int32_t postState,
                Bytes data) {
        // Callbacks run on server threads while the test thread reads seen, so every access to
        // seen goes through mutex.
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back({std::move(name), slot, socket, value, tag, postState, std::move(data)});
        // Wakes every waiting waitFor so that it counts again.
        changed.notify_all();
    }

    // Waits (bounded) until `count` events named `name` were seen.
    bool waitFor(const std::string& name, size_t count = 1) {
        std::unique_lock<std::mutex> guard(mutex);
        // Returns false if the count isn't reached within 10 seconds, so a missing event fails the
        // test instead of hanging it. The predicate also covers spurious wake-ups.
        return changed.wait_for(guard, seconds(10), [&] {
            size_t n = 0;
            for (const Seen& s : seen) n += s.name == name;
            return n >= count;
        });
    }

    // Returns a copy taken under the lock, so the caller can read it while callbacks keep
    // appending.
    std::vector<Seen> seenNamed(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Seen> out;
        for (const Seen& s : seen) {
            if (s.name == name) out.push_back(s);
        }
        return out;
    }

    // Routes each GET by its path to one of the server's writers. WritersOnTheWire checks the
    // exact bytes each writer produces.
    void answerGet(int32_t slot, int32_t socket) {
        const Text path = server.GetPath(slot, socket, 1);
        static const std::vector<CookieSpec> cookies = {{"a=1", 0, ""}};
        if (path == "/ok") server.SendOk(slot, socket, "abc", "html");
        else if (path == "/cache") server.SendOk(slot, socket, "abc", "html", 10, "t1");
        else if (path == "/cookie") server.SendOk(slot, socket, "c", "txt", 0, "", cookies);
        else if (path == "/download") server.SendOk(slot, socket, "zip", "html", 0, "", {}, "x.zip");
        else if (path == "/found") server.SendFound(slot, socket, "/f");
        else if (path == "/moved") server.SendMovedPermanently(slot, socket, "/m", cookies);
        else if (path == "/see") server.SendSeeOther(slot, socket, "/s");
        else if (path == "/temp") server.SendTemporaryRedirect(slot, socket, "/t");
        else if (path == "/continue") server.SendContinue(slot, socket);
        else if (path == "/notmod") server.SendNotModified(slot, socket, cookies);
        else if (path == "/error") server.SendServerError(slot, socket, "oops");
        else if (path == "/raw") server.SendRaw(slot, socket, "RAW");
        else if (path == "/big") server.SendOk(slot, socket, std::string(200000, 'b'), "bin");
        else if (path == "/two") {
            // Two answers are given to one request; the test expects the wire to carry the later
            // 200 as the answer.
            server.SendNotFound(slot, socket, "first");
            server.SendOk(slot, socket, "second", "txt");
        } else server.SendNotFound(slot, socket, "nf:" + path);
    }

    // Range requests: /r/<file name> with "Range: bytes=a-b".
    void answerRange(int32_t slot, int32_t socket) {
        // For "/r/f.txt" the file is dir/f.txt, because substr(3) drops the "/r/".
        const Text path = server.GetPath(slot, socket, 1);
        const Text range = server.GetRange(slot, socket);
        // The range text is split at its first dash: "500-" gives start "500" and an empty end,
        // "-500" gives an empty start and end "500", and text with no dash leaves the end empty.
        const size_t dash = range.find('-');
        Text start = range.substr(0, dash);
        Text end = dash == Text::npos ? Text() : range.substr(dash + 1);
        Text file = (dir / path.substr(3)).string();
        // Local Text variables are passed because SendFileRange takes modifiable Text.
        server.SendFileRange(slot, socket, file, start, end);
    }

    bool start(Text serverName = "", int32_t gbCharset = 0, int32_t packetLimit = 0, int32_t connectionLimit = 20) {
        // note makes a callback that only records its kind, with postState -1 and no data.
        auto note = [this](const char* name) {
            return [this, name](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                record(name, slot, socket, value, tag, -1, {});
            };
        };
        server.SetOptions(
            note("connect"), note("disconnect"),
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                record("get", slot, socket, value, tag, -1, {});
                answerGet(slot, socket);
            },
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag, int32_t state) {
                // GetPostData hands over the part of the body that came in this delivery, and the
                // parts are gathered in postBody.
                int32_t length = 0, received = 0;
                Bytes part;
                server.GetPostData(slot, socket, length, received, part);
                postBody += part;
                // State 2 marks the last part, as PostBodyOverThreeDeliveries shows with states 0,
                // 1 and 2. Only then is the gathered body echoed as text and cleared for the next
                // POST.
                if (state == 2) {
                    server.SendOk(slot, socket, postBody, "txt");
                    postBody.clear();
                }
                // Recorded after any answer, so once a test has waited for this event, the answer
                // has already been given.
                record("post", slot, socket, value, tag, state, part);
            },
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                record("range", slot, socket, value, tag, -1, {});
                answerRange(slot, socket);
            },
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                Bytes raw;
                server.GetRawData(slot, socket, raw);
                record("raw", slot, socket, value, tag, -1, raw);
            },
            0, serverName, gbCharset,
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                // Echoes each packet's data straight back, which PacketsOnTheWire then reads as
                // frames.
                const Bytes data = server.GetPacketData(slot);
                record("packet", slot, socket, value, tag, -1, data);
                server.SendPacket(slot, socket, data);
            },
            [this](int32_t slot, int32_t socket, int32_t value, int32_t tag) {
                std::vector<Bytes> items;
                server.GetPacketArray(slot, items);
                record("array", slot, socket, value, tag, -1, {});
                // Echoes the array's items back.
                server.SendPacketArray(slot, socket, items);
            },
            packetLimit);
        // A port that freeLoopbackPort reports as free can be taken before Start binds it, so up
        // to five ports are tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeLoopbackPort();
            Text address = "127.0.0.1";
            // Start returns 1 on success. kTag comes back as the tag in every callback.
            if (server.Start(address, port, 0, 0, 0, [](int, int, int, int) {}, connectionLimit, kTag) == 1) {
                return true;
            }
        }
        return false;
    }

    Text makeFile(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    HttpServer server;
    // The port of the last successful Start, which WireClient connects to.
    int port = 0;
    fs::path dir;
    Bytes postBody;  // touched only by the one connection's I/O thread
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;  // guarded by mutex
};

TEST_F(LiveServer, WritersOnTheWire) {
    ASSERT_TRUE(start());
    WireClient client(port);
    ASSERT_TRUE(client.connected());
    // These are the expected answers after withoutDates. The redirects, the 304, the 404 and the
    // 500 carry no Date line and put Server earlier in the head, and /download writes
    // "Content-type" in lower case.
    const std::pair<const char*, const char*> cases[] = {
        {"/ok", "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/html\r\nServer: VRLN/1.00\r\n\r\nabc"},
        {"/cache",
         "HTTP/1.1 200 OK\r\nDate: D\r\nCache-Control: max-age=600\r\nETag: \"t1\"\r\nLast-Modified: D\r\n"
         "Content-Length: 3\r\nContent-Type: text/html\r\nServer: VRLN/1.00\r\n\r\nabc"},
        {"/cookie",
         "HTTP/1.1 200 OK\r\nDate: D\r\nSet-Cookie: a=1; path=/\r\nContent-Length: 1\r\nContent-Type: text/plain\r\n"
         "Server: VRLN/1.00\r\n\r\nc"},
        {"/download",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nContent-type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=x.zip\r\nServer: VRLN/1.00\r\n\r\nzip"},
        {"/found",
         "HTTP/1.1 302 Object moved\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nLocation: /f\r\n"
         "Content-Type: text/html\r\n\r\n"},
        {"/moved",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nSet-Cookie: a=1; path=/\r\n"
         "Location: /m\r\nContent-Type: text/html\r\n\r\n"},
        {"/see",
         "HTTP/1.1 303 See Other\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nLocation: /s\r\nContent-Type: text/html\r\n\r\n"},
        {"/temp",
         "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\nLocation: /t\r\n"
         "Content-Type: text/html\r\n\r\n"},
        {"/continue", "HTTP/1.1 100 Continue\r\nContent-Type: text/html\r\nContent-Length: 0\r\nServer: VRLN/1.00\r\n\r\n"},
        {"/notmod",
         "HTTP/1.1 304 Not Modified\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nSet-Cookie: a=1; path=/\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"/nothing",
         "HTTP/1.1 404 Not Found\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nContent-Length: 11\r\n\r\nnf:/nothing"},
        {"/error",
         "HTTP/1.1 500 Internal Server Error\r\nServer: VRLN/1.00\r\nContent-Length: 4\r\nContent-Type: text/html\r\n\r\noops"},
        {"/two", "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nServer: VRLN/1.00\r\n\r\nsecond"},
    };
    // One persistent connection carries every request.
    for (const auto& [path, expected] : cases) {
        ASSERT_TRUE(client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_EQ(withoutDates(client.response()), expected) << path;
    }
    // SendRaw writes "RAW" with no head, so exactly three bytes are read instead of a parsed
    // response.
    ASSERT_TRUE(client.send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.read(3), "RAW");
    ASSERT_TRUE(client.send("HEAD /ok HTTP/1.1\r\n\r\n"));
    // response(true) reads a head only. A HEAD answer carries the GET's Content-Length but no body
    // and no Date line.
    EXPECT_EQ(client.response(true),
              "HTTP/1.1 200 OK\r\nServer: VRLN/1.00\r\nContent-Length: 3\r\nContent-Type: text/html\r\n\r\n");
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\n\r\n"));
    const std::string big = client.response();
    ASSERT_GT(big.size(), 200000u);
    // The last 200000 bytes must be the whole body, and the head must state that length.
    EXPECT_EQ(big.substr(big.size() - 200000), std::string(200000, 'b'));
    EXPECT_NE(big.find("Content-Length: 200000\r\n"), std::string::npos);
    // SetConnValue is not called in this test, so every GET sees value 0 and the tag that was
    // given to Start.
    for (const Seen& s : seenNamed("get")) {
        EXPECT_EQ(s.tag, kTag);
        EXPECT_EQ(s.value, 0);
    }
}

TEST_F(LiveServer, CharsetAndServerNameOptions) {
    // A server name replaces the default one in the Server line, and gbCharset 1 adds
    // ";charset=gb2312" to the GET's Content-Type. The HEAD answer below keeps plain text/html.
    ASSERT_TRUE(start("iis/7.0", 1));
    WireClient client(port);
    // Both requests go out in one send and are answered in order.
    ASSERT_TRUE(client.send("GET /ok HTTP/1.1\r\n\r\nHEAD /ok HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(withoutDates(client.response()),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\nContent-Type: text/html;charset=gb2312\r\n"
              "Server: iis/7.0\r\n\r\nabc");
    EXPECT_EQ(client.response(true),
              "HTTP/1.1 200 OK\r\nServer: iis/7.0\r\nContent-Length: 3\r\nContent-Type: text/html\r\n\r\n");
}

TEST_F(LiveServer, RequestAssemblyOnTheWire) {
    ASSERT_TRUE(start());
    WireClient client(port);
    // Two pipelined GETs in one send.
    ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
    // Each call to response() reads one answer, so the two pipelined requests give two answers, in
    // order.
    EXPECT_NE(client.response().find("nf:/a"), std::string::npos);
    EXPECT_NE(client.response().find("nf:/b"), std::string::npos);
    // A head split over two sends, then one split inside the blank line.
    ASSERT_TRUE(client.send("GET /c HTTP/1.1\r\nHo"));
    ASSERT_TRUE(client.send("st: x\r\n\r\n"));
    EXPECT_NE(client.response().find("nf:/c"), std::string::npos);
    ASSERT_TRUE(client.send("GET /d HTTP/1.1\r\n\r"));
    ASSERT_TRUE(client.send("\n"));
    EXPECT_NE(client.response().find("nf:/d"), std::string::npos);
    // POST without body followed by a GET in the same send.
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /e HTTP/1.1\r\n\r\n"));
    // The bodiless POST is answered first, with an empty echo, and the GET after it.
    EXPECT_EQ(client.response().substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(client.response().find("nf:/e"), std::string::npos);
    // A body longer than its Content-Length is cut; the rest is the next request.
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\n1234GET /f HTTP/1.1\r\n\r\n"));
    const std::string cut = client.response();
    // Only the four bytes counted by Content-Length form the body, echoed at the end of the
    // answer. "GET /f" then starts the next request.
    EXPECT_EQ(cut.substr(cut.size() - 4), "1234");
    EXPECT_NE(client.response().find("nf:/f"), std::string::npos);
}

TEST_F(LiveServer, PostBodyOverThreeDeliveries) {
    ASSERT_TRUE(start());
    WireClient client(port);
    // Each part is sent only after the server took the previous one, so the
    // three parts arrive as three deliveries.
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"));
    // Waiting for the first post event before sending "def" keeps each part in its own delivery.
    ASSERT_TRUE(waitFor("post", 1));
    ASSERT_TRUE(client.send("def"));
    ASSERT_TRUE(waitFor("post", 2));
    ASSERT_TRUE(client.send("ghi"));
    const std::string response = client.response();
    EXPECT_EQ(response.substr(response.size() - 9), "abcdefghi");
    const std::vector<Seen> posts = seenNamed("post");
    ASSERT_EQ(posts.size(), 3u);
    // The post state is 0 for the first part, 1 for a middle part and 2 for the last.
    EXPECT_EQ(posts[0].postState, 0);
    EXPECT_EQ(posts[1].postState, 1);
    EXPECT_EQ(posts[2].postState, 2);
    EXPECT_EQ(posts[0].data, "abc");
    EXPECT_EQ(posts[1].data, "def");
    EXPECT_EQ(posts[2].data, "ghi");
}

TEST_F(LiveServer, OtherMethodsGoRaw) {
    ASSERT_TRUE(start());
    WireClient put(port);
    // PUT is not one of the methods the server parses, so the whole request goes to the raw
    // callback.
    ASSERT_TRUE(put.send("PUT / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(waitFor("raw", 1));
    WireClient lower(port);
    // Method names are matched by case, so "get" goes raw as well.
    ASSERT_TRUE(lower.send("get / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(waitFor("raw", 2));
    ASSERT_TRUE(put.send("GET /ok HTTP/1.1\r\n\r\n"));  // raw until the connection ends
    ASSERT_TRUE(waitFor("raw", 3));
    const std::vector<Seen> raws = seenNamed("raw");
    EXPECT_EQ(raws[0].data, "PUT / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(raws[1].data, "get / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(raws[2].data, "GET /ok HTTP/1.1\r\n\r\n");
    // No GET callback ran, not even for the GET sent on the raw connection.
    EXPECT_TRUE(seenNamed("get").empty());
}

TEST_F(LiveServer, PacketsOnTheWire) {
    // packetLimit 64 means that a payload of more than 64 bytes ends the connection, which is
    // checked last.
    ASSERT_TRUE(start("", 0, 64));
    WireClient client(port);
    // A frame split inside its length field, echoed without id.
    const Bytes abc = frame(0, "abc");
    // The first 8 bytes end two bytes into the 4-byte length field, which spans bytes 6 to 9.
    ASSERT_TRUE(client.send(abc.substr(0, 8)));
    ASSERT_TRUE(client.send(abc.substr(8)));
    EXPECT_EQ(client.read(abc.size()), abc);
    // Two frames in one send, the second with id 7: from then on the id is echoed.
    ASSERT_TRUE(client.send(frame(0, "one") + frame(2, int32le(7) + "two")));
    // 13 + 17: frame(0, "one") is 10 + 3 bytes, and the type 2 frame is 10 + 4 + 3 bytes.
    EXPECT_EQ(client.read(13 + 17), frame(0, "one") + frame(2, int32le(7) + "two"));
    // An unknown type drops the rest of its delivery; the connection stays.
    // (The next frame is sent only after the echo, so it is a new delivery.)
    const Bytes echoA = frame(2, int32le(7) + "a");
    // Type 9 is unknown. The "a" frame before it is echoed, while "zz" and "dropped" after it are
    // not.
    ASSERT_TRUE(client.send(frame(0, "a") + frame(9, "zz") + frame(0, "dropped")));
    // The echo of "a" already comes back as type 2 with id 7, which was set by the earlier frame.
    EXPECT_EQ(client.read(echoA.size()), echoA);
    const Bytes echoOk = frame(2, int32le(7) + "ok");
    ASSERT_TRUE(client.send(frame(0, "ok")));
    // Nothing of the dropped frame came before this echo.
    EXPECT_EQ(client.read(echoOk.size()), echoOk);
    // Over the limit closes.
    ASSERT_TRUE(client.send(frame(0, Bytes(65, 'x'))));
    // A payload of 65 bytes is one byte past the limit, so the server closes the connection.
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(LiveServer, ArrayFrameOfExactly4096ByteBody) {
    ASSERT_TRUE(start());
    WireClient client(port);
    // The payload is 4 + 4 + 4088 = 4096 bytes, so with its 10-byte head the frame is 4106 bytes.
    const Bytes payload = int32le(1) + int32le(4088) + Bytes(4088, 'q');
    ASSERT_TRUE(client.send(frame(1, payload)));
    EXPECT_EQ(client.read(4106), frame(1, payload));
    // The callback records the array before it sends the echo, so by this point the wait is
    // already met.
    ASSERT_TRUE(waitFor("array"));
}

TEST_F(LiveServer, ByteRanges) {
    ASSERT_TRUE(start());
    std::string content;
    // The letters a to z repeat, so the byte at offset i is 'a' + i % 26.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    makeFile("f.txt", content);
    makeFile("one.bin", "Q");
    {
        const int fd = ::open((dir / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // 3LL << 30 is 3221225472 bytes. The file is sparse, and its only written byte is the last
        // one.
        ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
        ASSERT_EQ(::pwrite(fd, "Z", 1, (3LL << 30) - 1), 1);
        ::close(fd);
    }
    WireClient client(port);
    auto ask = [&](const std::string& method, const std::string& file, const std::string& range) {
        client.send(method + " /r/" + file + " HTTP/1.1\r\nRange: bytes=" + range + "\r\n\r\n");
        // HEAD answers are read as a head only.
        return client.response(method == "HEAD");
    };
    // length is the expected Content-Length and is kept apart from body, because a HEAD answer
    // states 100 but carries no bytes.
    auto partial = [&](const std::string& contentRange, const std::string& body, size_t length,
                       const char* file = "f.txt", const char* type = "text/plain") {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + contentRange + "\r\nContent-Length: " +
               std::to_string(length) + "\r\nAccept-Ranges: bytes\r\n" + fileValidators((dir / file).string()) +
               "Content-Type: " + type + "\r\nServer: VRLN/1.00\r\n\r\n" + body;
    };
    EXPECT_EQ(ask("GET", "f.txt", "0-99"), partial("0-99/1000", content.substr(0, 100), 100));
    EXPECT_EQ(ask("GET", "f.txt", "500-"), partial("500-999/1000", content.substr(500), 500));
    EXPECT_EQ(ask("GET", "f.txt", "-500"), partial("500-999/1000", content.substr(500), 500));
    EXPECT_EQ(ask("GET", "one.bin", "0-"), partial("0-0/1", "Q", 1, "one.bin", "application/octet-stream"));
    EXPECT_EQ(ask("GET", "f.txt", "1000-"),
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n"
              "Server: VRLN/1.00\r\n\r\n");
    EXPECT_EQ(ask("HEAD", "f.txt", "0-99"), partial("0-99/1000", "", 100));
    EXPECT_EQ(ask("GET", "missing.txt", "0-1"),
              "HTTP/1.1 404 Not Found\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ask("GET", "huge.bin", "3221225471-"),
              partial("3221225471-3221225471/3221225472", "Z", 1, "huge.bin", "application/octet-stream"));
    // The connection is still usable after all of them.
    client.send("GET /ok HTTP/1.1\r\n\r\n");
    // A plain GET still gets its "abc" answer on the same connection.
    EXPECT_NE(client.response().find("abc"), std::string::npos);
}

TEST_F(LiveServer, ConnectAndDisconnectCallbacks) {
    ASSERT_TRUE(start());
    {
        WireClient client(port);
        // Waiting for the connect event gives the slot that SetConnValue needs.
        ASSERT_TRUE(waitFor("connect"));
        // Sets the value that later callbacks for this connection receive: 55 instead of 0.
        server.SetConnValue(seenNamed("connect")[0].slot, 55);
        client.send("GET /ok HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(client.response().empty());
    }
    // The client closed its connection when it left the block, and that close produces the
    // disconnect event.
    ASSERT_TRUE(waitFor("disconnect"));
    const Seen connect = seenNamed("connect")[0];
    const Seen get = seenNamed("get")[0];
    const Seen disconnect = seenNamed("disconnect")[0];
    EXPECT_EQ(connect.value, 0);
    EXPECT_EQ(connect.tag, kTag);
    EXPECT_EQ(get.value, 55);
    // The value lasts until the disconnect callback, which names the same slot and socket as the
    // connect callback.
    EXPECT_EQ(disconnect.value, 55);
    EXPECT_EQ(disconnect.slot, connect.slot);
    EXPECT_EQ(disconnect.socket, connect.socket);
    Text address;
    int32_t peerPort = 0;
    // GetPeer fills in the client's loopback address and its port.
    server.GetPeer(connect.slot, address, &peerPort);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_GT(peerPort, 0);
}

TEST_F(LiveServer, StartClampsAndNormalises) {
    // A connection limit of 5 is raised to 10, and the 150 given below is lowered to 100.
    ASSERT_TRUE(start("", 0, 0, 5));
    EXPECT_EQ(server.record()->connectionLimit, 10);
    EXPECT_EQ(serverSettings(server.serverNumber()).defenceValue, 1);
    // Stop reports 1 when it stopped a running server and 0 when no server was running.
    ASSERT_EQ(server.Stop(), 1);
    EXPECT_EQ(server.Stop(), 0);

    HttpServer other;
    Text name = "";
    other.SetOptions([](int, int, int, int) {}, [](int, int, int, int) {}, [](int, int, int, int) {},
                     [](int, int, int, int, int) {}, [](int, int, int, int) {}, [](int, int, int, int) {}, 0, name);
    // The spaces around the address are trimmed, in the caller's variable too.
    Text address = " 127.0.0.1 ";
    const int otherPort = freeLoopbackPort();
    ASSERT_EQ(other.Start(address, otherPort, 0, 0, 0, [](int, int, int, int) {}, 150, 0, 0, 9), 1);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(other.record()->connectionLimit, 100);
    EXPECT_EQ(serverSettings(other.serverNumber()).connectionLimit, 100);
    EXPECT_EQ(serverSettings(other.serverNumber()).defenceValue, 1);
    // A missing mandatory callback refuses to start.
    HttpServer incomplete;
    // With empty std::function callbacks, Start refuses and returns 0.
    incomplete.SetOptions({}, {}, {}, {}, {}, {});
    Text any = "127.0.0.1";
    EXPECT_EQ(incomplete.Start(any, freeLoopbackPort(), 0, 0, 0, [](int, int, int, int) {}), 0);
    EXPECT_EQ(other.Stop(), 1);
}

TEST_F(LiveServer, StartOnARunningServerRestartsIt) {
    ASSERT_TRUE(start());
    const int32_t number = server.serverNumber();
    Text address = "127.0.0.1";
    const int newPort = freeLoopbackPort();
    // Start on a running server restarts it on the new port and keeps its server number.
    ASSERT_EQ(server.Start(address, newPort, 0, 0, 0, [](int, int, int, int) {}, 20, kTag), 1);
    EXPECT_EQ(server.serverNumber(), number);
    WireClient client(newPort);
    ASSERT_TRUE(client.send("GET /ok HTTP/1.1\r\n\r\n"));
    EXPECT_NE(client.response().find("abc"), std::string::npos);
}

TEST_F(LiveServer, StoppedNumberRestsSixtySeconds) {
    ASSERT_TRUE(start());
    const int32_t first = server.serverNumber();
    ASSERT_EQ(server.Stop(), 1);
    // The time of the stop, from which the waiting period below is measured.
    const std::time_t stopped = std::time(nullptr);
    ASSERT_TRUE(start());
    const int32_t second = server.serverNumber();
    // While the first number rests, a new start takes a different, positive number.
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0);
    WireClient client(port);
    client.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_NE(client.response().find("abc"), std::string::npos);
    // The first number is free again only once 60 s have passed. (Numbers
    // below it that earlier tests of this process stopped may qualify too.)
    EXPECT_NE(chooseServerNumber(stopped + 30), first);
    // At 62 seconds after the stop the first number qualifies again, so the number chosen is at
    // most first.
    const int32_t later = chooseServerNumber(stopped + 62);
    EXPECT_GE(later, 1);
    EXPECT_LE(later, first);
}

}  // namespace
}  // namespace velmora::testing
