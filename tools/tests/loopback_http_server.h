#pragma once
// A small HTTP server on 127.0.0.1 (ephemeral port) for the client tests.
// Each connection carries one request: the handler's answer is written as
// it is and the connection closed. A handler that answers nothing leaves
// the client waiting until it gives up or the server is destroyed.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace velmora::test {

struct ReceivedRequest {
    std::string head;  // request line and header lines, up to the blank line
    std::string body;  // Content-Length bytes after the head

    std::string requestLine() const;
    // Every value of header `name` (any letter case), blanks trimmed.
    std::vector<std::string> headerValues(const std::string& name) const;
};

class LoopbackHttpServer {
public:
    // nullopt: answer nothing.
    using Handler = std::function<std::optional<std::string>(const ReceivedRequest&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    std::vector<ReceivedRequest> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    UniqueFd listener_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;  // guarded by mutex_
    std::vector<UniqueFd> connections_;      // guarded by mutex_
    bool stopping_ = false;                  // guarded by mutex_
    std::vector<std::thread> servers_;       // touched by the accept thread, joined after it
    std::thread acceptor_;
};

// A loopback port that refuses connections: bound, never listening, held
// for the object's life.
class RefusingPort {
public:
    RefusingPort();
    int port() const { return port_; }

private:
    UniqueFd socket_;
    int port_ = 0;
};

// A response with the given status line tail, extra header lines (each
// ending in CRLF) and body; Content-Length is added.
std::string httpResponse(const std::string& status, const std::string& headerLines, const std::string& body);

}  // namespace velmora::test
