// Peers that are slow, silent or hostile, against the real server on
// 127.0.0.1: each costs only its own connection, and the memory they make
// the server take is bounded and given back. Every load is bounded in
// count and time; the figures are printed, and asserted with wide margins
// (a stuck server fails by seconds, not milliseconds).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "app/tests/service_harness.h"
#include "http/packet_frame.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kMiB = 1024 * 1024;

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t statusBytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return -1;
}

// Starts a new peak (VmHWM) at the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A blocking loopback connection; a receive buffer set before connecting
// keeps the window the server sees small.
UniqueFd connectTo(int port, int receiveBuffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    timeval limit{10, 0};  // no read or write of a test waits longer
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Sends without waiting; false once the connection is gone.
bool sendSome(int fd, std::string_view bytes) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Reads and discards exactly n bytes; false on close or a 10 s silence.
bool discard(int fd, int64_t n) {
    char buf[65536];
    while (n > 0) {
        const ssize_t got = ::recv(fd, buf, n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf, 0);
        if (got <= 0) return false;
        n -= got;
    }
    return true;
}

// True when the peer closed the connection within `ms`.
bool closedWithin(int fd, int ms) {
    const auto deadline = Clock::now() + milliseconds(ms);
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    }
    return false;
}

// Polls `condition` every 10 ms until it holds; false when `limit` passes first.
bool eventually(const std::function<bool()>& condition, milliseconds limit = seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Bytes that arrived on the socket and were not read yet.
int unreadBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

std::string int32le(int32_t v) {
    Bytes b;
    appendInt32(b, v);
    return b;
}

// How long a fresh client waits for the answer to GET /gx/demo/sfgx; -1 without one.
int64_t freshGetMillis(int port) {
    const auto start = Clock::now();
    std::optional<HttpReply> reply = httpGet(port, "/gx/demo/sfgx");
    if (!reply || reply->body != "1") return -1;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class HostilePeers : public ::testing::Test {
protected:
    void start(const char* timeoutSeconds = "5") {
        h.settings().timeout = timeoutSeconds;
        ASSERT_TRUE(h.start());
    }
    ServiceHarness h;
};

TEST_F(HostilePeers, ClientsThatPipelineAndNeverReadDoNotHoldUpOthers) {
    h.addProject({"demo", "1", "1.0", "", Bytes(1 * kMiB, 'd')});
    start();
    std::string burst;
    for (int k = 0; k < 50; ++k) burst += "GET /gx/demo/sfgx HTTP/1.1\r\n\r\nGET /gx/demo/gxwj HTTP/1.1\r\n\r\n";
    std::atomic<int>& online = h.service().onlineCount;
    for (int attackers : {10, 50}) {
        SCOPED_TRACE(attackers);
        ASSERT_TRUE(eventually([&] { return online.load() == 0; })) << "the previous attackers are still connected";
        resetPeak();
        const int64_t before = statusBytes("VmRSS");
        // Each attacker pipelines 50 MiB of answers and reads none of them.
        std::vector<UniqueFd> fds;
        for (int i = 0; i < attackers; ++i) {
            fds.push_back(connectTo(h.port(), 4096));
            ASSERT_TRUE(fds.back().valid());
            ASSERT_TRUE(sendAll(fds.back().get(), burst));
        }
        // In place: the server holds every attacker, and answers wait unread at each.
        const bool inPlace = eventually([&] {
            if (online.load() != attackers) return false;
            for (const UniqueFd& fd : fds)
                if (unreadBytes(fd.get()) <= 0) return false;
            return true;
        });
        ASSERT_TRUE(inPlace) << online.load() << " of " << attackers << " attackers connected";
        const int64_t waited = freshGetMillis(h.port());
        EXPECT_GE(online.load(), attackers) << "attackers left before the fresh GET was answered";

        // They go on sending without reading: beyond what the server keeps
        // behind an unfinished answer, each is closed.
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (UniqueFd& fd : fds) {
            threads.emplace_back([&stop, &burst, fd = fd.get()] {
                const auto end = Clock::now() + seconds(10);
                while (!stop && Clock::now() < end && sendSome(fd, burst)) std::this_thread::sleep_for(milliseconds(5));
            });
        }
        const bool allClosed = eventually([&] { return online.load() == 0; });
        stop = true;
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(allClosed) << online.load() << " attackers still connected";
        const int64_t peak = statusBytes("VmHWM") - before;
        std::printf("%d non-reading pipeliners: fresh GET answered in %lld ms, peak growth %lld MiB\n", attackers,
                    static_cast<long long>(waited), static_cast<long long>(peak / kMiB));
        EXPECT_GE(waited, 0);
        EXPECT_LT(waited, 2000);
        EXPECT_LT(peak, 400 * kMiB);
    }
}

TEST_F(HostilePeers, ASilentPacketClientDoesNotSlowOtherConnections) {
    h.addProject({"demo", "1", "1.0", "", ""});
    start();
    const std::string request = "GET /gx/demo/sfgx HTTP/1.1\r\n\r\n";
    // Keep-alive GETs on one connection for `ms`; the number answered.
    auto getsFor = [&](int ms) {
        TestClient c;
        if (!c.connect(h.port())) return 0;
        int answered = 0;
        const auto end = Clock::now() + milliseconds(ms);
        while (Clock::now() < end && c.send(request) && c.readReply(5000)) ++answered;
        return answered;
    };
    const int alone = getsFor(1500);

    std::atomic<bool> stop{false};
    std::atomic<int> silentBatches{0};  // batches of frames the silent client offered
    std::atomic<int> sendersAnswered{0};  // packet senders that got a reply
    std::atomic<int> sendersCut{0};       // packet senders whose connection ended before stop
    std::string frames;
    for (int k = 0; k < 1000; ++k) frames += "VRPT" + std::string("\0\0", 2) + int32le(5) + "hello";
    std::vector<std::thread> peers;
    peers.emplace_back([&] {  // sends frames and never reads a reply
        UniqueFd fd = connectTo(h.port(), 4096);
        const auto end = Clock::now() + seconds(8);
        while (!stop && Clock::now() < end && sendSome(fd.get(), frames)) {
            ++silentBatches;
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    for (int i = 0; i < 3; ++i) {
        peers.emplace_back([&] {  // one frame, its reply, a short pause
            UniqueFd fd = connectTo(h.port());
            const std::string frame = frames.substr(0, 15);
            char reply[256];
            bool first = true;
            const auto end = Clock::now() + seconds(8);
            while (!stop && Clock::now() < end) {
                if (!sendAll(fd.get(), frame) || ::recv(fd.get(), reply, sizeof reply, 0) <= 0) {
                    ++sendersCut;
                    break;
                }
                if (std::exchange(first, false)) ++sendersAnswered;
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }
    // In place: all four are connected, each sender has had a reply and the
    // silent client is sending.
    std::atomic<int>& online = h.service().onlineCount;
    const bool inPlace = eventually(
        [&] { return online.load() == 4 && sendersAnswered.load() == 3 && silentBatches.load() > 0; });
    const int attacked = inPlace ? getsFor(1500) : 0;
    const int sendersCutDuring = sendersCut.load();
    stop = true;
    for (std::thread& t : peers) t.join();
    ASSERT_TRUE(inPlace) << online.load() << " connected, " << sendersAnswered.load() << " senders answered";
    std::printf("keep-alive GETs in 1.5 s: %d alone, %d beside a silent packet client and 3 packet senders\n", alone,
                attacked);
    // The silent client itself may be cut once its unread replies pass the
    // output bound; the senders that read their replies never are.
    EXPECT_EQ(sendersCutDuring, 0) << "a packet sender that reads its replies lost its connection";
    ASSERT_GT(alone, 0);
    // A bound far below normal (on a quiet machine the two counts are close):
    // a connection held up behind the silent client answers next to nothing.
    EXPECT_GT(attacked * 10, alone);
}

TEST_F(HostilePeers, ASlowDownloadThroughASmallWindowStaysAlive) {
    std::string content(4096000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(h.publicDir() / "slow.bin", std::ios::binary) << content;
    start();
    UniqueFd fd = connectTo(h.port(), 64 * 1024);
    ASSERT_TRUE(sendAll(fd.get(), "GET /slow.bin HTTP/1.1\r\nRange: bytes=0-\r\n\r\n"));
    // 4 KiB every 100 ms: 40 KiB/s for 15 s, three times the 5 s time-out.
    std::string got;
    char buf[4096];
    const auto end = Clock::now() + seconds(15);
    bool alive = true;
    while (alive && Clock::now() < end) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        alive = n > 0;
        if (alive) got.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::printf("slow download: %zu bytes in 15 s, connection %s\n", got.size(), alive ? "alive" : "closed");
    EXPECT_TRUE(alive);
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.substr(body + 4), content.substr(0, got.size() - body - 4));
    // The rest arrives whole once the client reads at full speed.
    const size_t rest = content.size() - (got.size() - body - 4);
    EXPECT_TRUE(discard(fd.get(), static_cast<int64_t>(rest)));
}

TEST_F(HostilePeers, IdleAndTricklingConnectionsDoNotKeepNewClientsOut) {
    h.addProject({"demo", "1", "1.0", "", ""});
    start();
    struct Case {
        const char* what;
        std::string first;  // what each of the 100 connections sends on arrival
        bool answered;      // the server answers it (the connection is then idle)
    };
    const Case cases[] = {
        {"100 idle keep-alive connections", "GET /gx/demo/sfgx HTTP/1.1\r\n\r\n", true},
        {"100 trickling heads", "GET /gx/demo/sfgx HTTP/1.1\r\nX: ", false},
    };
    std::atomic<int>& online = h.service().onlineCount;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventually([&] { return online.load() == 0; })) << "the previous connections are still there";
        std::vector<UniqueFd> held;
        for (int i = 0; i < 100; ++i) {
            UniqueFd fd = connectTo(h.port());
            if (fd.valid() && sendAll(fd.get(), c.first)) held.push_back(std::move(fd));
        }
        ASSERT_EQ(held.size(), 100u);
        // In place: the server holds all of them, and has answered those it can.
        const bool inPlace = eventually([&] {
            if (online.load() != 100) return false;
            if (c.answered)
                for (const UniqueFd& fd : held)
                    if (unreadBytes(fd.get()) <= 0) return false;
            return true;
        });
        ASSERT_TRUE(inPlace) << online.load() << " of 100 connected";
        const int64_t waited = freshGetMillis(h.port());
        std::printf("%s: a fresh GET answered in %lld ms\n", c.what, static_cast<long long>(waited));
        EXPECT_GE(waited, 0);
        EXPECT_LT(waited, 2000);
    }
}

TEST_F(HostilePeers, AHeadThatTricklesLongerThanTheTimeOutIsClosed) {
    start("2");
    UniqueFd fd = connectTo(h.port());
    const auto begin = Clock::now();
    const std::string head = "GET /gx/demo/sfgx HTTP/1.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    bool closed = false;
    for (size_t i = 0; i < head.size() && !closed; ++i) {
        closed = !sendSome(fd.get(), head.substr(i, 1)) || closedWithin(fd.get(), 300);
    }
    const auto after = std::chrono::duration_cast<milliseconds>(Clock::now() - begin).count();
    std::printf("a head trickled one byte per 300 ms was closed after %lld ms\n", static_cast<long long>(after));
    EXPECT_TRUE(closed);
    EXPECT_GE(after, 1500);
    EXPECT_LT(after, 8000);
}

TEST_F(HostilePeers, MemoryIsBoundedAndGivenBack) {
    h.addProject({"demo", "1", "1.0", "", Bytes(20 * kMiB, 'u')});
    start();
    // Idle: the server is up and has served a request.
    ASSERT_GE(freshGetMillis(h.port()), 0);
    const int64_t idle = statusBytes("VmRSS");
    struct Load {
        const char* what;
        std::function<void()> run;
    };
    const Load loads[] = {
        {"a POST declaring 2,000,000,000 bytes, 1 GiB offered",
         [&] {
             UniqueFd fd = connectTo(h.port());
             const std::string chunk(64 * 1024, 'p');
             int64_t sent = 0;
             if (sendAll(fd.get(), "POST /up HTTP/1.1\r\nContent-Length: 2000000000\r\n\r\n")) {
                 while (sent < 1024 * kMiB && sendAll(fd.get(), chunk)) sent += static_cast<int64_t>(chunk.size());
             }
             EXPECT_LT(sent, 1024 * kMiB) << "the server took the whole upload";
         }},
        {"60 parallel answers of a 20 MiB update file",
         [&] {
             std::vector<std::thread> clients;
             std::atomic<int> whole{0};
             for (int i = 0; i < 60; ++i) {
                 clients.emplace_back([&] {
                     UniqueFd fd = connectTo(h.port());
                     if (!sendAll(fd.get(), "GET /gx/demo/gxwj HTTP/1.1\r\n\r\n")) return;
                     std::string head;
                     char ch;
                     while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &ch, 1, 0) == 1) head += ch;
                     if (head.find("Content-Length: " + std::to_string(20 * kMiB) + "\r\n") == std::string::npos) return;
                     if (discard(fd.get(), 20 * kMiB)) ++whole;
                 });
             }
             for (std::thread& t : clients) t.join();
             EXPECT_EQ(whole, 60);
         }},
        {"100 array frames of 307,199 empty items",
         [&] {
             std::string payload = int32le(307199);
             for (int i = 0; i < 307199; ++i) payload += int32le(0);
             const std::string frame = "VRPT" + std::string("\0\1", 2) + int32le(static_cast<int32_t>(payload.size())) + payload;
             std::vector<std::thread> clients;
             std::atomic<int> answered{0};
             for (int i = 0; i < 100; ++i) {
                 clients.emplace_back([&] {
                     UniqueFd fd = connectTo(h.port());
                     char reply[256];
                     if (sendAll(fd.get(), frame) && ::recv(fd.get(), reply, sizeof reply, 0) > 0) ++answered;
                 });
             }
             for (std::thread& t : clients) t.join();
             EXPECT_EQ(answered, 100);
         }},
    };
    for (const Load& load : loads) {
        SCOPED_TRACE(load.what);
        resetPeak();
        load.run();
        const int64_t peak = statusBytes("VmHWM");
        // The clients are gone: the server closes their connections and
        // gives the memory back.
        EXPECT_TRUE(eventually([&] { return h.service().onlineCount.load() == 0; }));
        int64_t after = 0;
        eventually([&] {
            after = statusBytes("VmRSS");
            return after - idle < 64 * kMiB;
        });
        std::printf("%s: idle %lld MiB, peak %lld MiB, after %lld MiB\n", load.what,
                    static_cast<long long>(idle / kMiB), static_cast<long long>(peak / kMiB),
                    static_cast<long long>(after / kMiB));
        EXPECT_LT(peak - idle, 400 * kMiB);
        EXPECT_LT(after - idle, 64 * kMiB);
    }
}

}  // namespace
}  // namespace velmora
