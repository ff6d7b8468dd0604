// Engine benchmark: 100 loopback connections, each sending 1 byte and
// waiting for a 1-byte reply, for a fixed time. The reply comes from the
// engine (an onReceive handler that calls send) and, in the same run, from
// a minimal single-purpose epoll echo loop. Prints round trips per second
// for both and the ratio engine / minimal.
//
// Two more runs measure handlers that block outside the engine (a lock, a
// disk), which must hold up only their own connection:
//   engine_bench stuck [seconds (5)]: round trips/s of 100 echo connections
//     while 3 other connections' handlers block 500 ms per request, and
//     without them, in the same run;
//   engine_bench batch: one handler blocks 2 s while the events of 60 other
//     connections sit in the same batch; the latency of their replies.
//
// Usage: engine_bench [seconds-per-side (5)] [connections (100)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "platform/epoll_set.h"
#include "platform/tcp_socket.h"
#include "platform/unique_fd.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

int boundPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return localPort(fd.get());
}

UniqueFd connectTo(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The client side, the same for both servers: one thread, one epoll set,
// every connection keeps exactly one byte in flight. Returns round trips.
long runClients(int port, int connections, double seconds) {
    std::vector<UniqueFd> fds;
    int epfd = ::epoll_create1(0);
    for (int i = 0; i < connections; ++i) {
        UniqueFd fd = connectTo(port);
        if (!fd.valid()) {
            std::fprintf(stderr, "connect failed\n");
            std::exit(1);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd.get();
        ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd.get(), &ev);
        fds.push_back(std::move(fd));
    }
    char byte = 'p';
    for (auto& fd : fds) (void)!::write(fd.get(), &byte, 1);
    long roundTrips = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    epoll_event events[128];
    while (Clock::now() < end) {
        int n = ::epoll_wait(epfd, events, 128, 100);
        for (int i = 0; i < n; ++i) {
            char buf[64];
            ssize_t got = ::read(events[i].data.fd, buf, sizeof buf);
            if (got <= 0) {
                std::fprintf(stderr, "connection lost\n");
                std::exit(1);
            }
            roundTrips += got;
            (void)!::write(events[i].data.fd, &byte, 1);
        }
    }
    ::close(epfd);
    return roundTrips;
}

// The minimal server: one thread, level-triggered epoll, read and echo.
class MinimalEcho {
public:
    explicit MinimalEcho(int port) {
        listener_ = createListeningSocket("127.0.0.1", port);
        set_.open();
        set_.add(listener_.get(), EPOLLIN, kListener);
        thread_ = std::thread([this] { run(); });
    }
    ~MinimalEcho() {
        set_.wakeAll();
        thread_.join();
        for (int fd : clients_) ::close(fd);
    }

private:
    static constexpr uint64_t kListener = ~uint64_t{0} - 1;
    void run() {
        epoll_event events[128];
        char buf[4096];
        for (;;) {
            int n = set_.wait(events, 128);
            for (int i = 0; i < n; ++i) {
                uint64_t data = events[i].data.u64;
                if (data == EpollSet::kWakeData) return;
                if (data == kListener) {
                    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd >= 0) {
                        clients_.push_back(fd);
                        set_.add(fd, EPOLLIN, static_cast<uint64_t>(fd));
                    }
                    continue;
                }
                int fd = static_cast<int>(data);
                ssize_t got = ::read(fd, buf, sizeof buf);
                if (got > 0) (void)!::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
                else if (got == 0) set_.remove(fd);
            }
        }
    }
    UniqueFd listener_;
    EpollSet set_;
    std::vector<int> clients_;  // used by the echo thread only, closed after it ended
    std::thread thread_;
};

// The engine with an onReceive handler given as `handle(server, slot,
// socket, firstByte)`; stops on destruction.
class EngineUnderTest {
public:
    template <class Handle>
    EngineUnderTest(int connectionLimit, Handle handle) : port_(boundPort()) {
        Text address = "127.0.0.1";
        auto none4 = [](int, int, int, int) {};
        auto onReceive = [this, handle](int slot, int socket, int bytes, int, int) {
            const Bytes got = server_.readReceived(slot, socket, bytes);
            handle(server_, slot, socket, got);
        };
        ok_ = server_.start(1, none4, none4, onReceive, none4, address, port_, 0, 0, 0, connectionLimit) == 1;
    }
    ~EngineUnderTest() { server_.stop(); }
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    TcpServer server_;
    int port_;
    bool ok_ = false;
};

bool readByte(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(fd, &c, 1) == 1;
}

int stuckRow(double seconds) {
    constexpr int kStuck = 3;
    constexpr int kConnections = 100;
    auto handle = [](TcpServer& server, int slot, int socket, const Bytes& got) {
        if (!got.empty() && got[0] == 's') {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            server.send(slot, socket, "S");
        } else {
            server.send(slot, socket, got);
        }
    };
    double rates[2] = {0, 0};
    for (int withStuck = 0; withStuck < 2; ++withStuck) {
        EngineUnderTest engine(kConnections + 20, handle);
        if (!engine.ok()) {
            std::fprintf(stderr, "engine start failed\n");
            return 1;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> stuck;
        if (withStuck) {
            for (int i = 0; i < kStuck; ++i) {
                stuck.emplace_back([&stop, port = engine.port()] {
                    UniqueFd fd = connectTo(port);
                    while (!stop && ::write(fd.get(), "s", 1) == 1 && readByte(fd.get(), 10000)) {
                    }
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        rates[withStuck] = runClients(engine.port(), kConnections, seconds) / seconds;
        stop = true;
        for (auto& t : stuck) t.join();
    }
    std::printf("stuck: %d echo connections, %.1f s each\n", kConnections, seconds);
    std::printf("round trips/s, no handler blocked:               %.0f\n", rates[0]);
    std::printf("round trips/s, %d handlers blocking 500 ms each: %.0f\n", kStuck, rates[1]);
    std::printf("ratio: %.2f\n", rates[0] > 0 ? rates[1] / rates[0] : 0.0);
    return 0;
}

int batchRow() {
    constexpr int kIoThreads = 10;  // the engine's least number
    constexpr int kOthers = 60;
    std::counting_semaphore<1000> gate(0);
    std::atomic<int> parked{0};
    std::atomic<bool> blocking{false};
    auto handle = [&](TcpServer& server, int slot, int socket, const Bytes& got) {
        if (got.empty()) return;
        if (got[0] == 'G') {
            ++parked;
            gate.try_acquire_for(std::chrono::seconds(30));
        } else if (got[0] == 'B') {
            blocking = true;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        } else if (got[0] == 'O') {
            server.send(slot, socket, "o");
        }
    };
    EngineUnderTest engine(200, handle);
    if (!engine.ok()) {
        std::fprintf(stderr, "engine start failed\n");
        return 1;
    }
    auto waitFor = [](auto condition) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    UniqueFd blocker = connectTo(engine.port());
    std::vector<UniqueFd> others;
    for (int i = 0; i < kOthers; ++i) others.push_back(connectTo(engine.port()));
    // Every I/O thread parks in a handler, one at a time.
    std::vector<UniqueFd> parkers;
    for (int i = 0; i < kIoThreads; ++i) {
        parkers.push_back(connectTo(engine.port()));
        (void)!::write(parkers.back().get(), "G", 1);
        if (!waitFor([&] { return parked.load() == i + 1; })) {
            std::fprintf(stderr, "could not park the I/O threads\n");
            return 1;
        }
    }
    // The first thread let go takes the blocker's and the others' events in
    // one batch.
    (void)!::write(blocker.get(), "B", 1);
    const auto sent = Clock::now();
    for (auto& fd : others) (void)!::write(fd.get(), "O", 1);
    gate.release(1);
    if (!waitFor([&] { return blocking.load(); })) {
        std::fprintf(stderr, "the blocking handler did not run\n");
        return 1;
    }
    gate.release(999);
    std::vector<double> waits;
    for (auto& fd : others) {
        if (!readByte(fd.get(), 10000)) {
            std::fprintf(stderr, "no reply within 10 s\n");
            return 1;
        }
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    std::sort(waits.begin(), waits.end());
    std::printf("batch: one handler blocks 2 s with %d other connections' events in its batch\n", kOthers);
    std::printf("reply wait of the others: median %.0f ms, max %.0f ms\n", waits[waits.size() / 2], waits.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setUpEngine();
    if (argc > 1 && std::string(argv[1]) == "stuck") return stuckRow(argc > 2 ? std::atof(argv[2]) : 5.0);
    if (argc > 1 && std::string(argv[1]) == "batch") return batchRow();
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 100;
    if (seconds <= 0 || seconds > 60 || connections < 1 || connections > 1000) {
        std::fprintf(stderr, "usage: engine_bench [seconds 0..60] [connections 1..1000]\n");
        return 2;
    }

    // Each side runs twice for half the time, alternating, so a burst of
    // load elsewhere on the machine does not fall on one side only.
    long engineTrips = 0, minimalTrips = 0;
    for (int round = 0; round < 2; ++round) {
        int minimalPort = boundPort();
        {
            MinimalEcho echo(minimalPort);
            minimalTrips += runClients(minimalPort, connections, seconds / 2);
        }
        TcpServer server;
        Text address = "127.0.0.1";
        const int enginePort = boundPort();
        auto none4 = [](int, int, int, int) {};
        auto echoBack = [&server](int slot, int socket, int bytes, int, int) {
            server.send(slot, socket, server.readReceived(slot, socket, bytes));
        };
        if (server.start(1, none4, none4, echoBack, none4, address, enginePort, 0, 0, 0, connections + 10) != 1) {
            std::fprintf(stderr, "engine start failed\n");
            return 1;
        }
        engineTrips += runClients(enginePort, connections, seconds / 2);
        server.stop();
    }
    const double engineRate = engineTrips / seconds;
    const double minimalRate = minimalTrips / seconds;
    std::printf("connections: %d, seconds per side: %.1f\n", connections, seconds);
    std::printf("engine:  %.0f round trips/s\n", engineRate);
    std::printf("minimal: %.0f round trips/s\n", minimalRate);
    std::printf("ratio engine/minimal: %.2f\n", minimalRate > 0 ? engineRate / minimalRate : 0.0);
    return 0;
}
