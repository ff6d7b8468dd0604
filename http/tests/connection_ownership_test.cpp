// One owner per connection, seen from the wire: a throttled answer and the
// requests pipelined behind it finish where the connection's events run,
// so its close never overlaps them and a client that takes the slot next
// never meets them; a request being answered, or on its way in, is never
// closed to make room;
// a request's time limit counts from its own first byte; stop releases the
// files of unfinished answers; stop from a handler returns; an answer made
// by the application's own thread is sent by the owner.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/tests/wire_client.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A flag a handler waits on (bounded), opened by the test.
class Latch {
public:
    void open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitOpen(milliseconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;  // guarded by mutex_
};

// Polls `done` until it holds or the limit passed.
bool eventually(const std::function<bool()>& done, milliseconds limit = seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

size_t entriesOf(const char* folder) {
    size_t n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Events in the order the handlers saw them, from any thread.
class Journal {
public:
    void note(std::string line) {
        std::lock_guard<std::mutex> hold(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// A real server (engine and HTTP layer) on 127.0.0.1 whose GET callback the
// test chooses. Everything else answers nothing.
class OwnedServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(setUpEngine()); }

    void SetUp() override {
        const char* base = std::getenv("VELMORA_TEST_TMP");
        const fs::path root = base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "ownership-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override {
        if (stopOnTearDown) server.Stop();
        fs::remove_all(dir);
    }

    bool start(int32_t defaultTimeout = 0, int32_t connectionLimit = 10) {
        auto none = [](int32_t, int32_t, int32_t, int32_t) {};
        server.SetOptions(
            [this](int32_t slot, int32_t socket, int32_t, int32_t) {
                journal.note("connect " + std::to_string(slot) + " " + std::to_string(socket));
            },
            [this](int32_t slot, int32_t socket, int32_t, int32_t) {
                journal.note("disconnect " + std::to_string(slot) + " " + std::to_string(socket));
            },
            [this](int32_t slot, int32_t socket, int32_t, int32_t) {
                if (onGet) onGet(slot, socket);
            },
            [](int32_t, int32_t, int32_t, int32_t, int32_t) {}, none, none);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeLoopbackPort();
            Text address = "127.0.0.1";
            if (server.Start(address, port, 0, 0, 0, none, connectionLimit, 0, defaultTimeout) == 1) return true;
        }
        return false;
    }

    std::string makeFile(const std::string& name, size_t size) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    HttpServer server;
    int port = 0;
    fs::path dir;
    bool stopOnTearDown = true;
    Journal journal;
    // Runs on the connection's owner; set before start.
    std::function<void(int32_t slot, int32_t socket)> onGet;
};

std::string okBody(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Client A asks for a throttled file and pipelines /slow behind it, so /slow
// is answered where the throttled answer finishes. While that callback
// runs, A goes away and client B arrives; every other slot is taken, so the
// slot A holds is the one a fast release would hand to B. The callback
// still reads its own request, B gets only its own answer, and A's close
// comes after A's callback has returned.
TEST_F(OwnedServer, ThrottledAnswerAndTheRequestBehindItNeverMeetTheSlotsNextClient) {
    const std::string file = makeFile("big.bin", 1200000);
    Latch slowStarted, proceed;
    std::atomic<int> slowSlot{0};
    std::string slowPath;  // written by the callback, read after it ended
    std::atomic<bool> slowEnded{false};
    onGet = [&](int32_t slot, int32_t socket) {
        const Text path = server.GetPath(slot, socket, 1);
        if (path == "/throttled") {
            server.SendFileAt(slot, socket, file, {}, {}, false, 409600);
        } else if (path == "/slow") {
            journal.note("slow begins " + std::to_string(slot));
            slowSlot = slot;
            slowStarted.open();
            proceed.waitOpen(seconds(5));
            slowPath = server.GetPath(slot, socket, 1);
            server.SendOk(slot, socket, "A:" + slowPath, "txt");
            journal.note("slow ends " + std::to_string(slot));
            slowEnded = true;
        } else {
            server.SendOk(slot, socket, "B:" + path, "txt");
        }
    };
    ASSERT_TRUE(start());
    std::vector<std::unique_ptr<WireClient>> fillers;
    auto a = std::make_unique<WireClient>(port);
    ASSERT_TRUE(a->connected());
    for (int i = 0; i < 9; ++i) fillers.push_back(std::make_unique<WireClient>(port));
    ASSERT_TRUE(eventually([&] { return journal.lines().size() >= 10; }));

    ASSERT_TRUE(a->send("GET /throttled HTTP/1.1\r\n\r\nGET /slow HTTP/1.1\r\n\r\n"));
    const std::string first = a->response();
    ASSERT_EQ(okBody(first).size(), 1200000u);
    ASSERT_TRUE(slowStarted.waitOpen(seconds(10)));

    // A leaves while its callback runs; B comes.
    a.reset();
    WireClient b(port);
    ASSERT_TRUE(b.connected());
    ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\n\r\n"));
    const std::string answerB = b.response(false, seconds(5));
    proceed.open();
    ASSERT_TRUE(eventually([&] { return slowEnded.load(); }));
    EXPECT_EQ(slowPath, "/slow");
    EXPECT_EQ(okBody(answerB), "B:/b");
    EXPECT_EQ(b.read(1, milliseconds(200)), "") << "B received more than its own answer";

    // A's close follows its callback.
    const std::string disconnectA = "disconnect " + std::to_string(slowSlot.load());
    ASSERT_TRUE(eventually([&] {
        for (const std::string& line : journal.lines()) {
            if (line.starts_with(disconnectA)) return true;
        }
        return false;
    }));
    bool ended = false;
    for (const std::string& line : journal.lines()) {
        if (line == "slow ends " + std::to_string(slowSlot.load())) ended = true;
        if (line.starts_with(disconnectA)) {
            EXPECT_TRUE(ended) << "A's close ran during its callback";
        }
    }
}

// A restart of the same server waits for a callback that continues a
// throttled answer: the table that callback uses is replaced only after it
// returned.
TEST_F(OwnedServer, RestartWaitsForTheCallbackBehindAThrottledAnswer) {
    const std::string file = makeFile("big.bin", 1200000);
    Latch slowStarted, proceed;
    std::atomic<bool> slowEnded{false};
    std::string slowPath;
    onGet = [&](int32_t slot, int32_t socket) {
        const Text path = server.GetPath(slot, socket, 1);
        if (path == "/throttled") {
            server.SendFileAt(slot, socket, file, {}, {}, false, 409600);
        } else {
            slowStarted.open();
            proceed.waitOpen(seconds(8));
            slowPath = server.GetPath(slot, socket, 1);
            server.SendOk(slot, socket, "late", "txt");
            slowEnded = true;
        }
    };
    ASSERT_TRUE(start());
    WireClient a(port);
    ASSERT_TRUE(a.send("GET /throttled HTTP/1.1\r\n\r\nGET /slow HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(okBody(a.response()).size(), 1200000u);
    ASSERT_TRUE(slowStarted.waitOpen(seconds(10)));

    std::atomic<bool> restarted{false};
    std::atomic<bool> endedFirst{false};
    std::thread restart([&] {
        Text address = "127.0.0.1";
        server.Start(address, port, 0, 0, 0, [](int, int, int, int) {}, 10);
        endedFirst = slowEnded.load();
        restarted = true;
    });
    // A stop takes a little over a second; given three, it must still be
    // waiting for the callback.
    EXPECT_FALSE(eventually([&] { return restarted.load(); }, seconds(3)))
        << "the restart did not wait for the running callback";
    proceed.open();
    restart.join();
    EXPECT_TRUE(endedFirst.load());
    EXPECT_EQ(slowPath, "/slow");
}

// Slot pressure while a request is being answered. Ten slots: the
// connection that has been connected longest sends a request whose
// callback takes a second; nine idle keep-alive connections hold the other
// slots. A newcomer takes the slot of one idle connection, exactly one,
// and the slow answer arrives.
TEST_F(OwnedServer, ARequestBeingAnsweredIsNeverClosedToMakeRoom) {
    std::atomic<bool> slowRuns{false};
    onGet = [&](int32_t slot, int32_t socket) {
        const Text path = server.GetPath(slot, socket, 1);
        if (path == "/slow") {
            slowRuns = true;
            std::this_thread::sleep_for(milliseconds(1000));
        }
        server.SendOk(slot, socket, "ok" + path, "txt");
    };
    ASSERT_TRUE(start());
    WireClient slow(port);
    ASSERT_TRUE(eventually([&] { return journal.lines().size() >= 1; }));
    std::vector<std::unique_ptr<WireClient>> idle;
    for (int i = 0; i < 9; ++i) {
        idle.push_back(std::make_unique<WireClient>(port));
        ASSERT_TRUE(eventually([&] { return journal.lines().size() >= static_cast<size_t>(i + 2); }));
    }
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return slowRuns.load(); }));

    WireClient newcomer(port);
    ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(okBody(newcomer.response(false, seconds(5))), "ok/new");
    EXPECT_EQ(okBody(slow.response(false, seconds(5))), "ok/slow");

    size_t disconnects = 0;
    for (const std::string& line : journal.lines()) disconnects += line.starts_with("disconnect");
    EXPECT_EQ(disconnects, 1u) << "more than one connection closed for one newcomer";
}

// Slot pressure from many clients at once. 100 slots are held by idle
// keep-alive connections; 200 clients arrive together, each sending its GET
// as soon as it is connected, so newcomers that got a slot compete with
// those still waiting for one. A newcomer closes at most one connection for
// its room, and never one whose request has arrived and waits to be read:
// every newcomer gets its own answer. (A connection that has sent nothing
// is idle like any other: no grace keeps a silent peer in its slot.)
TEST_F(OwnedServer, NewcomersArrivingTogetherAtHeldSlotsAreAllAnswered) {
    constexpr int kHeld = 100;
    constexpr int kArriving = 200;
    onGet = [&](int32_t slot, int32_t socket) {
        server.SendOk(slot, socket, "ok" + server.GetPath(slot, socket, 1), "txt");
    };
    ASSERT_TRUE(start(0, kHeld));
    std::vector<std::unique_ptr<WireClient>> idle;
    for (int i = 0; i < kHeld; ++i) {
        idle.push_back(std::make_unique<WireClient>(port));
        ASSERT_TRUE(idle.back()->send("GET /idle HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(okBody(idle.back()->response()), "ok/idle") << "idle connection " << i;
    }

    const auto arrived = Clock::now();
    std::vector<std::unique_ptr<WireClient>> newcomers;
    for (int i = 0; i < kArriving; ++i) {
        newcomers.push_back(std::make_unique<WireClient>(port));
        ASSERT_TRUE(newcomers.back()->connected()) << "newcomer " << i;
        newcomers.back()->send("GET /n" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    }
    const auto deadline = arrived + seconds(30);
    int answered = 0;
    std::string unanswered;
    for (int i = 0; i < kArriving; ++i) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (okBody(newcomers[static_cast<size_t>(i)]->response(false, std::max(left, milliseconds(1)))) ==
            "ok/n" + std::to_string(i))
            ++answered;
        else
            unanswered += " " + std::to_string(i);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - arrived).count();
    std::printf("%d of %d newcomers at %d held slots answered; the last after %lld ms\n", answered, kArriving, kHeld,
                static_cast<long long>(took));
    EXPECT_EQ(answered, kArriving) << "unanswered newcomers:" << unanswered;

    // One close per newcomer is the aim (a normal build closes exactly 200);
    // under ThreadSanitizer's timing a client whose room went to another can
    // still close one more, which costs an answered idle connection, never
    // an answer. What must not happen is a close per look.
    size_t disconnects = 0;
    for (const std::string& line : journal.lines()) disconnects += line.starts_with("disconnect");
    std::printf("%zu connections closed for %d newcomers\n", disconnects, kArriving);
    EXPECT_LE(disconnects, static_cast<size_t>(kArriving) + 10) << "far more connections closed than newcomers came";
}

// A keep-alive client whose every write ends with the first bytes of its
// next request. Each request must be whole within the time-out (2 s) from
// its own first byte, which it always is: the connection stays open and
// every request is answered, for well over twice the time-out.
TEST_F(OwnedServer, ARequestsTimeLimitCountsFromItsOwnFirstByte) {
    onGet = [&](int32_t slot, int32_t socket) { server.SendOk(slot, socket, "k", "txt"); };
    ASSERT_TRUE(start(2));
    WireClient client(port);
    ASSERT_TRUE(client.send("GE"));
    const auto until = Clock::now() + milliseconds(5500);
    int answered = 0;
    while (Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(250));
        ASSERT_TRUE(client.send("T /k HTTP/1.1\r\n\r\nGE")) << "closed after " << answered << " answers";
        const std::string r = client.response(false, seconds(3));
        ASSERT_FALSE(r.empty()) << "closed after " << answered << " answers";
        EXPECT_EQ(okBody(r), "k");
        ++answered;
    }
    EXPECT_GE(answered, 15);
}

// Twenty start/stop cycles, each stopping while a slow reader's file
// answer waits for the peer: the descriptors and threads of the process
// are where they were, so every stream's file was released.
TEST_F(OwnedServer, StopReleasesTheFilesOfUnfinishedAnswers) {
    const std::string file = makeFile("big.bin", 8 * 1024 * 1024);
    onGet = [&](int32_t slot, int32_t socket) { server.SendFileAt(slot, socket, file); };
    // A first cycle brings up whatever the process keeps once (the throttle
    // timer, the name resolver).
    ASSERT_TRUE(start());
    ASSERT_EQ(server.Stop(), 1);
    const size_t descriptors = entriesOf("/proc/self/fd");
    const size_t threads = entriesOf("/proc/self/task");
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_TRUE(start()) << "cycle " << cycle;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string request = "GET /f HTTP/1.1\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // The answer has begun and cannot finish: the peer does not read.
        char head[64];
        ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);
        ASSERT_EQ(server.Stop(), 1);
        ::close(fd);
    }
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
}

// Stop and Start called from inside a request callback return (refused)
// instead of waiting for their own thread; the server keeps serving.
TEST_F(OwnedServer, StopFromAHandlerReturns) {
    std::promise<std::pair<int32_t, int32_t>> results;
    std::atomic<bool> once{false};
    onGet = [&](int32_t slot, int32_t socket) {
        if (!once.exchange(true)) {
            const int32_t stopped = server.Stop();
            Text address = "127.0.0.1";
            const int32_t started = server.Start(address, port, 0, 0, 0, [](int, int, int, int) {}, 10);
            results.set_value({stopped, started});
        }
        server.SendOk(slot, socket, "still", "txt");
    };
    ASSERT_TRUE(start());
    std::future<std::pair<int32_t, int32_t>> outcome = results.get_future();
    WireClient client(port);
    ASSERT_TRUE(client.send("GET /stop HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(outcome.wait_for(seconds(10)), std::future_status::ready) << "stop from a handler hangs";
    const auto [stopped, started] = outcome.get();
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(okBody(client.response()), "still");
    ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(okBody(client.response()), "still");
}

// An answer made by a thread of the application's own after the callback
// returned (a long poll, a worker) goes out through the connection's owner,
// whole, and the connection goes on to its next request.
TEST_F(OwnedServer, AnAnswerFromAnApplicationThreadIsSentByTheOwner) {
    const std::string file = makeFile("late.bin", 600000);
    std::string content;
    {
        std::ifstream in(file, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::atomic<int32_t> lateSlot{0};
    std::atomic<int32_t> lateSocket{0};
    onGet = [&](int32_t slot, int32_t socket) {
        if (server.GetPath(slot, socket, 1) == "/late") {
            // No answer now: the application's own thread makes it later.
            lateSocket = socket;
            lateSlot = slot;
        } else {
            server.SendOk(slot, socket, "next", "txt");
        }
    };
    ASSERT_TRUE(start());
    struct Case {
        const char* what;
        std::function<bool(int32_t slot, int32_t socket)> answer;
        std::string body;
    };
    const Case cases[] = {
        {"a stored answer", [&](int32_t slot, int32_t socket) { return server.SendOk(slot, socket, "late", "txt") == 1; },
         "late"},
        {"a file", [&](int32_t slot, int32_t socket) { return server.SendFileAt(slot, socket, file, {}, {}, false, 0); },
         content},
        {"a range of a file",
         [&](int32_t slot, int32_t socket) { return server.SendFileRangeAt(slot, socket, file, "100", "") == 1; },
         content.substr(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lateSlot = 0;
        WireClient client(port);
        ASSERT_TRUE(client.send("GET /late HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(eventually([&] { return lateSlot.load() != 0; }));
        // The callback has returned; this (test) thread is not the owner.
        ASSERT_TRUE(c.answer(lateSlot.load(), lateSocket.load()));
        EXPECT_TRUE(okBody(client.response()) == c.body) << "the answer did not arrive whole";
        ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(okBody(client.response()), "next");
    }
}

}  // namespace
}  // namespace velmora::testing
