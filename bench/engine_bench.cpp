// Engine benchmark: 100 loopback connections, each sending 1 byte and
// waiting for a 1-byte reply, for a fixed time. The reply comes from the
// engine (an onReceive handler that calls send) and, in the same run, from
// a minimal single-purpose epoll echo loop. Prints round trips per second
// for both and the ratio engine / minimal.
//
// Usage: engine_bench [seconds-per-side (5)] [connections (100)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 100;
    if (seconds <= 0 || seconds > 60 || connections < 1 || connections > 1000) {
        std::fprintf(stderr, "usage: engine_bench [seconds 0..60] [connections 1..1000]\n");
        return 2;
    }

    // Each side runs twice for half the time, alternating, so a burst of
    // load elsewhere on the machine does not fall on one side only.
    long engineTrips = 0, minimalTrips = 0;
    setUpEngine();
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
