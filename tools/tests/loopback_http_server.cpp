/*
 * Serves the client tests from loopback. The constructor binds an ephemeral port, listens and
 * starts an accept thread, which gives each connection its own thread running serve. serve reads
 * one request's head and Content-Length body, records it under the mutex and writes the handler's
 * answer, then reads until the peer closes. requests_, connections_ and stopping_ are shared by
 * these threads and the test, always behind mutex_. The destructor shuts down every socket so the
 * blocked accept and recv calls return and every thread can be joined.
 */
#include "tools/tests/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace velmora::test {

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(const std::string& text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The zero-initialised address leaves port 0, so the kernel picks a free port and getsockname
// reads it back. A failure to create or bind the socket aborts the test binary.
UniqueFd boundLoopbackSocket(int* port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. An error or a zero return ends
        // the write quietly.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string ReceivedRequest::requestLine() const { return head.substr(0, head.find("\r\n")); }

std::vector<std::string> ReceivedRequest::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    const std::string wanted = lower(name) + ":";
    // Skips the request line, then takes each line up to the next CRLF. The head ends in the CRLF
    // of its last line, so from + 2 reaches size there and the loop stops.
    std::size_t from = head.find("\r\n");
    while (from != std::string::npos && from + 2 < head.size()) {
        from += 2;
        std::size_t end = head.find("\r\n", from);
        std::string line = head.substr(from, end == std::string::npos ? std::string::npos : end - from);
        // The whole line is lower-cased for the match, but the value is cut from the original
        // line, so its case is kept.
        if (lower(line).starts_with(wanted)) values.push_back(trim(line.substr(wanted.size())));
        from = end;
    }
    return values;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = boundLoopbackSocket(&port_);
    if (::listen(listener_.get(), 16) != 0) std::abort();
    // The thread starts last because acceptLoop uses listener_, and port_ must already be set.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // This wakes serve threads blocked in recv. It is done under the lock so acceptLoop cannot
        // add a connection that would miss the shutdown.
        for (UniqueFd& fd : connections_) ::shutdown(fd.get(), SHUT_RDWR);
    }
    // Wakes the blocked accept.
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : servers_) t.join();
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        // A connection accepted after the destructor has shut the others would never be shut
        // itself, and its recv could block the join forever, so it is closed here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.emplace_back(fd);
        // serve gets the raw fd; the UniqueFd in connections_ owns it.
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpServer::serve(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd;
    // A peer that closes before the blank line leaves no recorded request.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    request.head = data.substr(0, headEnd + 2);
    std::vector<std::string> lengths = request.headerValues("Content-Length");
    // A missing Content-Length gives 0. For example, "Content-Length: 7" waits until data holds
    // headEnd + 4 + 7 bytes.
    std::size_t length = lengths.empty() ? 0 : std::strtoul(lengths.front().c_str(), nullptr, 10);
    while (data.size() < headEnd + 4 + length) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(headEnd + 4, length);
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so it is visible even when the handler
        // never answers.
        requests_.push_back(request);
    }
    std::optional<std::string> answer = handler_(request);
    if (answer) {
        writeAll(fd, *answer);
        ::shutdown(fd, SHUT_WR);
    }
    // Until the client hangs up (or the server stops, which shuts the socket).
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

RefusingPort::RefusingPort() { socket_ = boundLoopbackSocket(&port_); }

// For example, ("200 OK", "X-Tag: t\r\n", "hello") gives "HTTP/1.1 200 OK\r\nX-Tag:
// t\r\nContent-Length: 5\r\n\r\nhello".
std::string httpResponse(const std::string& status, const std::string& headerLines, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headerLines + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace velmora::test
