// Connection benchmark on the real HTTP layer and engine (127.0.0.1):
//
//   connection_bench idle [seconds (10)] [connections (100)]
//     100 keep-alive connections that each had one answer, then no traffic:
//     the share of a core the process uses and its wake-ups per second
//     (context switches of all its threads, from /proc).
//   connection_bench newcomers [held (100)] [newcomers (200)]
//     100 slots held by idle keep-alive connections, then 200 clients
//     arrive together, each sending one GET: the latency from its connect
//     to its whole answer (p50, p99, max), and how many connections were
//     closed to make room.
//   connection_bench reconnecting [slots (100)] [peers (200)] [clients (200)]
//     100 slots; 200 idle peers that connect, send nothing and connect
//     again as soon as they are closed, for as long as the run lasts;
//     meanwhile 200 clients one after the other connect and send one GET at
//     once: the latency from each one's connect to its whole answer (p50,
//     p99, max), how many were closed unanswered, and how many connections
//     were closed in all.
//   connection_bench slow-downloads [clients (100)] [seconds (5)]
//     clients that each ask for a 16 MiB file with a small receive buffer
//     and read it slowly (4 KiB every 20 ms): how much the process's
//     resident memory grew while they download, per download, and what
//     they received.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

int connectNonBlocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

// Sends one GET on each connection and waits (bounded) for every whole
// answer; the time each took from `started[i]`, in microseconds (-1: none).
std::vector<int64_t> askAll(const std::vector<int>& fds, const std::vector<Clock::time_point>& started,
                            std::chrono::seconds limit) {
    static const std::string request = "GET /gx/demo/sfgx HTTP/1.1\r\nHost: b\r\n\r\n";
    const size_t n = fds.size();
    std::vector<int64_t> took(n, -1);
    std::vector<bool> sent(n, false);
    std::vector<std::string> got(n);
    const auto deadline = Clock::now() + limit;
    size_t done = 0;
    while (done < n && Clock::now() < deadline) {
        std::vector<pollfd> watch;
        std::vector<size_t> which;
        for (size_t i = 0; i < n; ++i) {
            if (took[i] >= 0 || fds[i] < 0) continue;
            watch.push_back({fds[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
            which.push_back(i);
        }
        if (watch.empty()) break;
        if (::poll(watch.data(), watch.size(), 100) <= 0) continue;
        for (size_t k = 0; k < watch.size(); ++k) {
            const size_t i = which[k];
            if (!watch[k].revents) continue;
            if (!sent[i]) {
                // A connect that failed or was reset reports an error, again
                // at every poll: it counts as closed, not as still waiting.
                bool failed = (watch[k].revents & (POLLERR | POLLHUP)) != 0;
                if (!failed) {
                    const ssize_t w = ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
                    sent[i] = w == static_cast<ssize_t>(request.size());
                    failed = w >= 0 ? !sent[i] : errno != EAGAIN && errno != EINTR;
                }
                if (failed) {
                    ++done;
                    took[i] = -2;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t r = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) {
                ++done;  // closed without a whole answer
                took[i] = -2;
                continue;
            }
            got[i].append(buffer, static_cast<size_t>(r));
            const size_t end = got[i].find("\r\n\r\n");
            const size_t at = got[i].find("Content-Length: ");
            if (end != std::string::npos && at != std::string::npos &&
                got[i].size() >= end + 4 + std::stoul(got[i].substr(at + 16))) {
                took[i] = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started[i]).count();
                ++done;
            }
        }
    }
    return took;
}

// Context switches of every thread of this process so far.
int64_t contextSwitches() {
    int64_t total = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    ::closedir(d);
    return total;
}

// User and system CPU time of the process, in clock ticks.
int64_t cpuTicks() {
    std::ifstream stat("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// Resident memory of the process, in KiB.
int64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::atoll(line.substr(6).c_str());
    }
    return 0;
}

struct Served {
    HttpServer server;
    int port = 0;
    std::atomic<int> disconnects{0};
    std::string file;  // when set, every request is answered with this file

    bool start(int connectionLimit) {
        auto none = [](int32_t, int32_t, int32_t, int32_t) {};
        server.SetOptions(
            none, [this](int32_t, int32_t, int32_t, int32_t) { ++disconnects; },
            [this](int32_t slot, int32_t socket, int32_t, int32_t) {
                if (file.empty()) {
                    server.SendOk(slot, socket, "1", "txt");
                } else {
                    server.SendFileAt(slot, socket, file);
                }
            },
            [](int32_t, int32_t, int32_t, int32_t, int32_t) {}, none, none);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            Text address = "127.0.0.1";
            if (server.Start(address, port, 0, 0, 0, none, connectionLimit) == 1) return true;
        }
        return false;
    }
};

// Connections that each got one answer and now stay open without traffic.
std::vector<int> keepAliveConnections(int port, int count) {
    std::vector<int> fds;
    std::vector<Clock::time_point> started;
    for (int i = 0; i < count; ++i) {
        fds.push_back(connectNonBlocking(port));
        started.push_back(Clock::now());
    }
    askAll(fds, started, std::chrono::seconds(10));
    return fds;
}

int idle(int seconds, int connections) {
    Served s;
    if (!s.start(connections)) return 1;
    std::vector<int> fds = keepAliveConnections(s.port, connections);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the start settle
    const int64_t switches = contextSwitches();
    const int64_t ticks = cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The measuring thread's own wake-up is one switch.
    const double wakeups = static_cast<double>(contextSwitches() - switches - 1) / seconds;
    const double share =
        100.0 * static_cast<double>(cpuTicks() - ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("connection_bench idle: %d keep-alive connections, no traffic, %d s\n", connections, seconds);
    std::printf("cpu: %.2f %% of a core   wake-ups: %.1f /s\n", share, wakeups);
    for (int fd : fds) ::close(fd);
    s.server.Stop();
    return 0;
}

int newcomers(int held, int arriving) {
    Served s;
    if (!s.start(held)) return 1;
    std::vector<int> idleFds = keepAliveConnections(s.port, held);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<int> fds;
    std::vector<Clock::time_point> started;
    for (int i = 0; i < arriving; ++i) {
        started.push_back(Clock::now());
        fds.push_back(connectNonBlocking(s.port));
    }
    std::vector<int64_t> took = askAll(fds, started, std::chrono::seconds(20));
    int closed = 0, timedOut = 0;
    std::vector<int64_t> ok;
    for (int64_t t : took) {
        if (t == -2) ++closed;
        else if (t < 0) ++timedOut;
        else ok.push_back(t);
    }
    std::sort(ok.begin(), ok.end());
    auto at = [&](double q) { return ok.empty() ? -1 : ok[std::min(ok.size() - 1, static_cast<size_t>(q * ok.size()))]; };
    std::printf("connection_bench newcomers: %d slots held by idle keep-alive connections, %d clients arrive together\n",
                held, arriving);
    std::printf("answered: %zu   closed unanswered: %d   no answer in 20 s: %d   connections closed: %d\n",
                ok.size(), closed, timedOut, s.disconnects.load());
    std::printf("latency connect->answer: p50 %.1f ms   p99 %.1f ms   max %.1f ms\n", at(0.5) / 1000.0,
                at(0.99) / 1000.0, ok.empty() ? -1.0 : ok.back() / 1000.0);
    for (int fd : fds) ::close(fd);
    for (int fd : idleFds) ::close(fd);
    s.server.Stop();
    return 0;
}

// Idle peers that connect, send nothing, and connect again at once when the
// server closes them; runs until `stop`. Counts the reconnects.
void reconnectingPeers(int port, int peers, const std::atomic<bool>& stop, std::atomic<int64_t>& reconnects) {
    std::vector<int> fds;
    for (int i = 0; i < peers; ++i) fds.push_back(connectNonBlocking(port));
    while (!stop.load()) {
        std::vector<pollfd> watch;
        for (int fd : fds) watch.push_back({fd, POLLIN, 0});
        if (::poll(watch.data(), watch.size(), 20) <= 0) continue;
        for (size_t i = 0; i < watch.size(); ++i) {
            if (!watch[i].revents) continue;
            char buffer[256];
            const ssize_t r = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r > 0) continue;  // nothing is asked, so nothing should come
            ::close(fds[i]);
            fds[i] = connectNonBlocking(port);
            ++reconnects;
        }
    }
    for (int fd : fds) ::close(fd);
}

int reconnecting(int slots, int peers, int clients) {
    Served s;
    if (!s.start(slots)) return 1;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> reconnects{0};
    std::thread crowd(reconnectingPeers, s.port, peers, std::cref(stop), std::ref(reconnects));
    // Let the crowd fill every slot and start its round of reconnects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<int64_t> ok;
    int closed = 0, timedOut = 0;
    for (int i = 0; i < clients; ++i) {
        std::vector<int> fd{connectNonBlocking(s.port)};
        std::vector<Clock::time_point> started{Clock::now()};
        const int64_t took = askAll(fd, started, std::chrono::seconds(5))[0];
        ::close(fd[0]);
        if (took == -2) ++closed;
        else if (took < 0) ++timedOut;
        else ok.push_back(took);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    crowd.join();
    std::sort(ok.begin(), ok.end());
    auto at = [&](double q) { return ok.empty() ? -1 : ok[std::min(ok.size() - 1, static_cast<size_t>(q * ok.size()))]; };
    std::printf("connection_bench reconnecting: %d slots, %d idle peers reconnecting at once when closed, "
                "%d clients one after the other\n", slots, peers, clients);
    std::printf("answered: %zu   closed unanswered: %d   no answer in 5 s: %d   peer reconnects: %lld   "
                "connections closed: %d\n", ok.size(), closed, timedOut, static_cast<long long>(reconnects.load()),
                s.disconnects.load());
    std::printf("latency connect->answer: p50 %.1f ms   p99 %.1f ms   max %.1f ms\n", at(0.5) / 1000.0,
                at(0.99) / 1000.0, ok.empty() ? -1.0 : ok.back() / 1000.0);
    s.server.Stop();
    return 0;
}

int slowDownloads(int clients, int seconds) {
    char folder[] = "/tmp/slow-downloads-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    Served s;
    s.file = std::string(folder) + "/big.bin";
    {
        std::ofstream out(s.file, std::ios::binary);
        const std::string block(1024 * 1024, 'b');
        for (int i = 0; i < 16; ++i) out << block;
    }
    if (!s.start(clients + 10)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t before = residentKiB();
    static const std::string request = "GET /big.bin HTTP/1.1\r\nHost: b\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 16 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(s.port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        fds.push_back(fd);
    }
    int64_t received = 0;
    int64_t peak = before;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (int fd : fds) {
            char buffer[4096];
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r > 0) received += r;
        }
        peak = std::max(peak, residentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("connection_bench slow-downloads: %zu clients reading a 16 MiB file at 4 KiB per 20 ms, %d s\n",
                fds.size(), seconds);
    std::printf("resident memory: %.1f MiB before, peak %.1f MiB: +%.1f MiB, %.0f KiB per download   "
                "received: %.1f MiB\n", before / 1024.0, peak / 1024.0, (peak - before) / 1024.0,
                fds.empty() ? 0.0 : static_cast<double>(peak - before) / static_cast<double>(fds.size()),
                received / 1048576.0);
    for (int fd : fds) ::close(fd);
    s.server.Stop();
    ::unlink(s.file.c_str());
    ::rmdir(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setUpEngine();
    const std::string mode = argc > 1 ? argv[1] : "idle";
    if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 100);
    if (mode == "newcomers")
        return newcomers(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? std::atoi(argv[3]) : 200);
    if (mode == "reconnecting")
        return reconnecting(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? std::atoi(argv[3]) : 200,
                            argc > 4 ? std::atoi(argv[4]) : 200);
    if (mode == "slow-downloads")
        return slowDownloads(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? std::atoi(argv[3]) : 5);
    std::fprintf(stderr, "usage: connection_bench idle [seconds] [connections] | newcomers [held] [arriving] | "
                         "reconnecting [slots] [peers] [clients] | slow-downloads [clients] [seconds]\n");
    return 2;
}
