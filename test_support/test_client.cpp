/*
 * A blocking-style HTTP/1.1 client built on a non-blocking socket. Every wait goes through poll
 * with a deadline. fill adds received bytes to buffer_, and readExactly and readReply take data
 * from the front of it, so bytes after one reply stay for the next. closed_ records that the peer
 * closed. The free functions choose ports that are unlikely to be taken before a server binds
 * them, and open single-request connections.
 */
#include "test_support/test_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// A passed deadline becomes 0, so poll checks once and returns instead of blocking with a negative
// timeout.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

}  // namespace

namespace {

// The lowest port the kernel hands out for outgoing connections (and for
// bind to port 0).
int ephemeralLow() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    // If the file is missing or unreadable the result is 0, and pickFreePort then goes straight to
    // binding port 0.
    if (!(range >> low >> high)) return 0;
    return low;
}

// Whether nothing holds `port` on any address (a connection's end, one in
// TIME_WAIT or a listener): bound on the wildcard without SO_REUSEADDR.
bool portIsFree(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in sa = loopback(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // No SO_REUSEADDR is set, so the bind also fails while a connection on that port is in
    // TIME_WAIT; the socket is closed on return and the port is free again.
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

int pickFreePort() {
    // A server started on the port picked here binds it a moment later. A
    // port of the kernel's ephemeral range may meanwhile become the local
    // end of some client's connection (tests running beside this one open
    // thousands), and the server's start then fails; below that range only
    // another pick can take it, so one is drawn there at random.
    const int low = ephemeralLow();
    constexpr int kLowest = 10000;
    // With a usual low bound of 32768, ports are drawn from 10000 to 32767; a range narrower than
    // 1000 ports is not tried.
    if (low > kLowest + 1000) {
        std::random_device random;
        for (int attempt = 0; attempt < 200; ++attempt) {
            // The modulo keeps the draw below the ephemeral range, so the kernel will not give the
            // port to an outgoing connection.
            const int port = kLowest + static_cast<int>(random() % static_cast<unsigned>(low - kLowest));
            if (portIsFree(port)) return port;
        }
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // As a fallback the kernel picks a port on loopback; the socket is closed right away, so the
    // port is only known to have been free.
    sockaddr_in sa = loopback(0);
    int port = 0;
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

UniqueFd listenOnFreePort(int& port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    // The socket keeps its bound port while it is open, so the port cannot be taken before the
    // caller uses it; the backlog is 1.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd.get(), 1) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return UniqueFd();
    port = ntohs(sa.sin_port);
    return fd;
}

std::string HttpReply::header(const std::string& name) const {
    // The CRLF before the name keeps the status line and headers whose names merely end in `name`
    // from matching; the name's case must match exactly.
    std::string key = "\r\n" + name + ": ";
    size_t pos = head.find(key);
    if (pos == std::string::npos) return {};
    pos += key.size();
    size_t end = head.find("\r\n", pos);
    return head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

TestClient::~TestClient() { close(); }

void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TestClient::connect(int port, int timeoutMs) { return connectFrom({}, port, timeoutMs); }

// Every connect starts fresh: any earlier socket, unread bytes and closed state are dropped.
bool TestClient::connectFrom(const std::string& sourceAddress, int port, int timeoutMs) {
    close();
    buffer_.clear();
    closed_ = false;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    int one = 1;
    // TCP_NODELAY sends small requests at once instead of holding them back to merge with later
    // writes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // The source must parse as IPv4 and its first octet must be 127, so only loopback sources
        // are ever bound.
        if (inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
            (ntohl(source.sin_addr.s_addr) >> 24) != 127 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            return false;
        }
    }
    sockaddr_in sa = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    // A non-blocking connect usually returns EINPROGRESS; the socket then becomes writable, and
    // SO_ERROR tells whether the connection succeeded.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

bool TestClient::send(const std::string& bytes) {
    size_t done = 0;
    // Writing the whole request gets a fixed 10-second limit, independent of any read timeout.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE
        // in the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, remainingMs(deadline)) != 1) return false;
            continue;
        }
        // A return of 0 or any error other than EAGAIN fails the send.
        return false;
    }
    return true;
}

bool TestClient::shutdownWrite() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

bool TestClient::fill(int timeoutMs) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout returns false without setting closed_, which is how callers tell a deadline
    // from a close.
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }
    // A spurious wakeup counts as progress, and the caller's deadline still bounds the loop.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // A recv of 0 (an orderly close) or a hard error marks the connection closed, so later fills
    // fail at once.
    closed_ = true;
    return false;
}

std::optional<std::string> TestClient::readExactly(size_t n, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // With n = 0 nothing is read and an empty string is returned.
    while (buffer_.size() < n) {
        if (!fill(remainingMs(deadline))) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

std::optional<HttpReply> TestClient::readReply(int timeoutMs, bool headRequest) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t end;
    // The search runs over the whole buffer again after each fill; the head ends at the first
    // blank line.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(remainingMs(deadline))) return std::nullopt;
    }
    HttpReply reply;
    reply.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    // In a status line such as "HTTP/1.1 200 OK", the characters at offsets 9 to 11 are "200".
    if (reply.head.size() >= 12) reply.status = std::atoi(reply.head.substr(9, 3).c_str());
    std::string lengthText = reply.header("Content-Length");
    // A reply without Content-Length has an empty body, and std::stoul throws on a value that is
    // not a number.
    size_t length = headRequest || lengthText.empty() ? 0 : std::stoul(lengthText);
    // Bytes that arrived after this body stay in buffer_ and become the start of the next reply.
    auto body = readExactly(length, remainingMs(deadline));
    if (!body) return std::nullopt;
    reply.body = *body;
    return reply;
}

bool TestClient::waitClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_) {
        // Data read in the meantime stays in buffer_; the loop ends with false only when fill
        // fails without the peer having closed.
        if (!fill(remainingMs(deadline)) && !closed_) return false;
    }
    return true;
}

std::optional<HttpReply> httpGet(int port, const std::string& target, const std::string& method,
                                 const std::string& extraHeaders) {
    TestClient c;
    if (!c.connect(port)) return std::nullopt;
    if (!c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n")) return std::nullopt;
    // For HEAD the reply has no body, so Content-Length is ignored.
    return c.readReply(5000, method == "HEAD");
}

std::optional<HttpReply> httpGetFrom(const std::string& from, int port, const std::string& target,
                                     const std::string& extraHeaders) {
    TestClient c;
    if (!c.connectFrom(from, port)) return std::nullopt;
    if (!c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n")) return std::nullopt;
    // The default 5-second read timeout applies.
    return c.readReply();
}

}  // namespace velmora
