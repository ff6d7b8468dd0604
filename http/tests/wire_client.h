#pragma once
// A raw-socket client for tests against a real server on 127.0.0.1. Every
// wait is bounded by a deadline; nothing sleeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "test_support/test_client.h"

namespace velmora::testing {

// A port that was free a moment ago, where no client connection takes it
// before the server binds it (pickFreePort).
inline int freeLoopbackPort() { return pickFreePort(); }

class WireClient {
public:
    explicit WireClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~WireClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `count` bytes arrived, the peer closed, or the deadline passed.
    std::string read(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count && fill(out, deadline)) {
        }
        return out;
    }

    // One HTTP response: the head, then Content-Length bytes of body unless
    // `headOnly`. Empty when none arrived in time.
    std::string response(bool headOnly = false, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(buffer_, deadline)) return {};
        }
        size_t total = end + 4;
        const size_t at = buffer_.find("Content-Length: ");
        if (!headOnly && at != std::string::npos && at < end) total += std::stoull(buffer_.substr(at + 16));
        while (buffer_.size() < total) {
            if (!fill(buffer_, deadline)) return {};
        }
        std::string out = buffer_.substr(0, total);
        buffer_.erase(0, total);
        return out;
    }

    // True when the server closed the connection before the deadline.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string sink;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
        }
    }

    // Bytes that are already here, waiting at most `limit` for the first.
    std::string pending(std::chrono::milliseconds limit) {
        std::string out;
        fill(out, std::chrono::steady_clock::now() + limit);
        return out;
    }

private:
    bool fill(std::string& out, std::chrono::steady_clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        out.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace velmora::testing
