// What the layer tells of each answered request: status, body bytes handed
// over, whether the whole body and the file's end went, the application's
// note and the request it answers, over the recording transport.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/tests/layer_fixture.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// An outcome as the observer saw it (its views copied).
struct Told {
    int32_t status = 0;
    // Only body bytes handed over are counted, never the head's.
    int64_t bodyBytes = 0;
    bool complete = false;
    // True only when the file's last byte went, as with a range that runs to the end of the file.
    bool reachedFileEnd = false;
    std::string note;
    std::string requestLine;
    std::string peer;
    // The defaulted comparison lets whole outcomes be checked with a single EXPECT_EQ.
    bool operator==(const Told&) const = default;
};

// gtest prints this when a comparison fails, so a failing outcome shows every field.
std::ostream& operator<<(std::ostream& out, const Told& t) {
    return out << "{" << t.status << ", " << t.bodyBytes << ", complete " << t.complete << ", end "
               << t.reachedFileEnd << ", note '" << t.note << "', '" << t.requestLine << "', " << t.peer << "}";
}

class AnswerReports : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        // Copies each view into strings so the recorded outcomes stand on their own; requestLine
        // keeps the head up to its first CRLF.
        rec->onAnswered = [this](int32_t slot, const AnswerOutcome& o) {
            EXPECT_EQ(slot, kSlot);
            const std::string_view head = o.requestHead;
            told.push_back(Told{o.status, o.bodyBytes, o.complete, o.reachedFileEnd, std::string(o.note),
                                std::string(head.substr(0, head.find("\r\n"))), std::string(o.peerAddress)});
        };
        // When VELMORA_TEST_TMP is set it picks the scratch root; otherwise the system temporary
        // directory is used.
        const char* base = std::getenv("VELMORA_TEST_TMP");
        const fs::path root = base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "http-answers-XXXXXX").string();
        // mkdtemp replaces XXXXXX inside the buffer itself, so pattern then holds the path of the
        // created directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // Removes each test's files together with their directory.
    void TearDown() override { fs::remove_all(dir); }

    std::string makeFile(const std::string& name, size_t size) {
        std::string content(size, 'f');
        // Byte i is 'a' + i % 26 (byte 27 is 'b'), so the content differs by offset.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    fs::path dir;
    std::vector<Told> told;
};

// Every kind of answer that leaves at once, one request each.
TEST_F(AnswerReports, AnswersThatLeaveAtOnceAreToldWithTheirStatusAndBodyBytes) {
    const std::string file = makeFile("app.zip", 1000);
    Text tag;
    {
        // The file's tag, for a conditional request that finds the copy current.
        answer = [&](Event& e) { server.SendFileAt(e.slot, e.socket, file, {}, {}, true); };
        deliver("GET /app.zip HTTP/1.1\r\n\r\n");
        const Bytes out = io.all();
        // Skips the 6 bytes of "ETag: " and keeps the value up to the CRLF, quotes included as the
        // response writes them, so it can go back unchanged in If-None-Match.
        const size_t at = out.find("ETag: ") + 6;
        tag = out.substr(at, out.find("\r\n", at) - at);
        // The priming request's report is dropped so that no case sees it.
        told.clear();
    }
    struct Case {
        std::string request;
        std::function<void(int32_t, int32_t)> send;
        Told expected;
    };
    auto ok = [&](std::string body) {
        // body is captured by copy, so each closure keeps its own string after ok returns.
        return [this, body](int32_t slot, int32_t sock) { server.SendOk(slot, sock, body, "html"); };
    };
    const std::string rangeHead = "Range: bytes=";
    // Worked numbers: HEAD answers tell 0 body bytes and "gone" tells 4. On the 1000-byte file,
    // 600- sends 400 bytes and reaches the end, 0-99 sends 100 and does not, and 5000- lies past
    // the end, getting 416 with 0 bytes.
    const std::vector<Case> cases = {
        {"GET /gx/demo/sfgx HTTP/1.1", ok("1"), {200, 1, true, false, "", "GET /gx/demo/sfgx HTTP/1.1", "127.0.0.1"}},
        {"HEAD /gx/demo/sfgx HTTP/1.1", ok("1"), {200, 0, true, false, "", "HEAD /gx/demo/sfgx HTTP/1.1", "127.0.0.1"}},
        {"GET /nothing HTTP/1.1", [&](int32_t s, int32_t k) { server.SendNotFound(s, k, "gone"); },
         {404, 4, true, false, "", "GET /nothing HTTP/1.1", "127.0.0.1"}},
        {"GET / HTTP/1.1", [&](int32_t s, int32_t k) { server.SendFound(s, k, "http://example.com/"); },
         {302, 0, true, false, "", "GET / HTTP/1.1", "127.0.0.1"}},
        // Files: the note travels with the answer.
        {"GET /app.zip HTTP/1.1",
         [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "app.zip");
             server.SendFileAt(s, k, file, {}, {}, true);
         },
         {200, 1000, true, true, "app.zip", "GET /app.zip HTTP/1.1", "127.0.0.1"}},
        {"HEAD /app.zip HTTP/1.1",
         [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "app.zip");
             server.SendFileAt(s, k, file, {}, {}, true);
         },
         {200, 0, true, false, "app.zip", "HEAD /app.zip HTTP/1.1", "127.0.0.1"}},
        {"GET /app.zip HTTP/1.1\r\nIf-None-Match: " + tag,
         [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "app.zip");
             server.SendFileAt(s, k, file, {}, {}, true);
         },
         {304, 0, true, false, "app.zip", "GET /app.zip HTTP/1.1", "127.0.0.1"}},
        {"GET /app.zip HTTP/1.1\r\n" + rangeHead + "600-",
         [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "app.zip");
             EXPECT_EQ(server.SendFileRangeAt(s, k, file, "600", ""), 1);
         },
         {206, 400, true, true, "app.zip", "GET /app.zip HTTP/1.1", "127.0.0.1"}},
        {"GET /app.zip HTTP/1.1\r\n" + rangeHead + "0-99",
         [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "app.zip");
             EXPECT_EQ(server.SendFileRangeAt(s, k, file, "0", "99"), 1);
         },
         {206, 100, true, false, "app.zip", "GET /app.zip HTTP/1.1", "127.0.0.1"}},
        {"GET /app.zip HTTP/1.1\r\n" + rangeHead + "5000-",
         [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "app.zip");
             EXPECT_EQ(server.SendFileRangeAt(s, k, file, "5000", ""), 1);
         },
         {416, 0, true, false, "app.zip", "GET /app.zip HTTP/1.1", "127.0.0.1"}},
        // A note of one request never reaches the next one's answer.
        {"GET /after HTTP/1.1", ok("ab"), {200, 2, true, false, "", "GET /after HTTP/1.1", "127.0.0.1"}},
        // No answer, nothing told.
        {"GET /silent HTTP/1.1", [&](int32_t s, int32_t k) { server.SetAnswerNote(s, k, "x"); }, {}},
        {"GET /after-silent HTTP/1.1", ok(""), {200, 0, true, false, "", "GET /after-silent HTTP/1.1", "127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        told.clear();
        // The callback reads c by reference, which is why it is reset to nullptr before the loop
        // moves on.
        answer = [&](Event& e) { c.send(e.slot, e.socket); };
        // Each request gets the blank line that ends its head.
        deliver(c.request + "\r\n\r\n");
        answer = nullptr;
        // A zero status marks a case whose expected report is none.
        if (c.expected.status == 0) {
            // The message, and with it front(), is evaluated only when the check fails, that is,
            // when told holds an element.
            EXPECT_TRUE(told.empty()) << told.front();
        } else {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0], c.expected);
        }
    }
}

TEST_F(AnswerReports, PipelinedRequestsAndAPostAreToldInOrderWithTheirOwnRequestLines) {
    answer = [&](Event& e) {
        // The POST is answered only once its postState is 2; its other events send nothing.
        if (e.name == "get") server.SendOk(e.slot, e.socket, "g", "html");
        if (e.name == "post" && e.postState == 2) server.SendOk(e.slot, e.socket, "posted", "html");
    };
    // One delivery holds three requests; Content-Length makes the POST's body the 3 bytes "xyz",
    // and the next request starts right after them.
    deliver("GET /one HTTP/1.1\r\nUser-Agent: a\r\n\r\nPOST /up HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /two HTTP/1.1\r\n\r\n");
    const std::vector<Told> expected = {
        {200, 1, true, false, "", "GET /one HTTP/1.1", "127.0.0.1"},
        {200, 6, true, false, "", "POST /up HTTP/1.1", "127.0.0.1"},
        {200, 1, true, false, "", "GET /two HTTP/1.1", "127.0.0.1"},
    };
    // Each report carries its own request line, so answers are paired with the right request and
    // told in arrival order; "posted" counts 6 bytes.
    EXPECT_EQ(told, expected);
}

// Answers that leave in pieces are told once, when their last piece is
// handed over, with their body bytes only (never the head's).
TEST_F(AnswerReports, StreamedAnswersAreToldOnceTheirLastPieceIsOut) {
    // Bodies of 1,000,000, 300,000 and 200,000 bytes are each expected to leave in pieces to a
    // slow peer, as the check that nothing is told right away requires.
    const std::string file = makeFile("big.bin", 1000000);
    const auto shared = std::make_shared<const std::string>(300000, 's');
    struct Case {
        std::string name;
        std::function<void(int32_t, int32_t)> send;
        Told expected;
    };
    const std::vector<Case> cases = {
        {"file", [&](int32_t s, int32_t k) {
             server.SetAnswerNote(s, k, "big.bin");
             server.SendFileAt(s, k, file, {}, {}, true);
         }, {200, 1000000, true, true, "big.bin", "GET /x HTTP/1.1", "127.0.0.1"}},
        {"shared body", [&](int32_t s, int32_t k) { server.SendOkShared(s, k, shared, "html"); },
         {200, 300000, true, false, "", "GET /x HTTP/1.1", "127.0.0.1"}},
        {"large body", [&](int32_t s, int32_t k) { server.SendOk(s, k, std::string(200000, 'b'), "html"); },
         {200, 200000, true, false, "", "GET /x HTTP/1.1", "127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        told.clear();
        // slowPeer is set again for each case before its request, and each case starts only after
        // the previous stream has ended.
        io.slowPeer = true;
        answer = [&](Event& e) { c.send(e.slot, e.socket); };
        deliver("GET /x HTTP/1.1\r\n\r\n");
        answer = nullptr;
        EXPECT_TRUE(told.empty()) << "told before its body went";
        // Each drain lets the next piece go; after at most 20 rounds, a stream still present fails
        // the next assertion.
        for (int i = 0; i < 20 && state().stream; ++i) drain();
        ASSERT_EQ(state().stream, nullptr);
        // Exactly one report, made only when the stream ends, with bodyBytes equal to the body's
        // size.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], c.expected);
    }
}

// A download cut by the end of its connection is told with what went: not
// complete, not finished.
TEST_F(AnswerReports, ADownloadCutByTheConnectionsEndIsToldWithTheBytesThatWent) {
    const std::string file = makeFile("big.bin", 1000000);
    io.slowPeer = true;
    answer = [&](Event& e) {
        server.SetAnswerNote(e.slot, e.socket, "big.bin");
        // Requests byte 100000 through the file's end, which is 900,000 bytes in all.
        server.SendFileRangeAt(e.slot, e.socket, file, "100000", "");
    };
    deliver("GET /big.bin HTTP/1.1\r\nRange: bytes=100000-\r\n\r\n");
    answer = nullptr;
    drain();  // two pieces of 409600 bytes are out
    EXPECT_TRUE(told.empty());
    // Ending the connection mid-stream makes the layer tell the outcome now: 819,200 of the
    // 900,000 bytes went, so the answer is neither complete nor at the file's end.
    handleClose(*rec, kSlot, kSocket);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (Told{206, 2 * 409600, false, false, "big.bin", "GET /big.bin HTTP/1.1", "127.0.0.1"}));
}

}  // namespace
}  // namespace velmora::testing
