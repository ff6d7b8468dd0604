#pragma once
// A blocking TCP client for end-to-end tests against 127.0.0.1. Every wait
// is bounded by a deadline; nothing sleeps.
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace velmora {

// A port that was free a moment ago on every address, drawn below the
// kernel's range for outgoing connections so that no client takes it before
// the server it is meant for binds it.
int pickFreePort();

// A socket listening on a free loopback port, which it holds until
// destroyed; `port` receives the port. Invalid on failure.
UniqueFd listenOnFreePort(int& port);

struct HttpReply {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    int status = 0;
    // Value of the first header line `name: value` (exact name), or empty.
    std::string header(const std::string& name) const;
};

class TestClient {
public:
    TestClient() = default;
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connect(int port, int timeoutMs = 5000);
    // The same from another loopback address of this machine (any of
    // 127.0.0.0/8, e.g. "127.0.0.3"), so that the server sees a peer other
    // than 127.0.0.1.
    bool connectFrom(const std::string& sourceAddress, int port, int timeoutMs = 5000);
    bool send(const std::string& bytes);
    // Ends our direction of the stream (the server sees the end of input).
    bool shutdownWrite();
    // Reads one response: the head, then Content-Length body bytes (none for
    // a HEAD request when `headRequest`). nullopt on close or deadline.
    std::optional<HttpReply> readReply(int timeoutMs = 5000, bool headRequest = false);
    // Reads exactly n bytes; nullopt on close or deadline.
    std::optional<std::string> readExactly(size_t n, int timeoutMs = 5000);
    // Waits until the peer closes. Bytes that arrive meanwhile are kept in
    // received(). False when the deadline passes first.
    bool waitClosed(int timeoutMs);
    // Everything received and not yet consumed by a read.
    const std::string& received() const { return buffer_; }
    void close();

private:
    // Appends what arrives within the deadline; false on close or deadline.
    bool fill(int timeoutMs);

    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

// One GET (or HEAD) on a fresh connection.
std::optional<HttpReply> httpGet(int port, const std::string& target, const std::string& method = "GET",
                                 const std::string& extraHeaders = {});
// One GET on a fresh connection from the loopback address `from`, with
// `extraHeaders` (whole lines, each ending in CRLF) after the Host line.
std::optional<HttpReply> httpGetFrom(const std::string& from, int port, const std::string& target,
                                     const std::string& extraHeaders = {});

}  // namespace velmora
