#pragma once
// MetricsListener: an opt-in HTTP listener of its own for the metrics page,
// apart from the public port. Binds only the address it is given, answers
// GET (and HEAD) /metrics with the page and anything else with 404, and
// closes each connection after one answer.
//
// One thread serves every connection with non-blocking sockets and epoll.
// A connection must send its request head within headDeadline of its
// accept, and finish the whole exchange within deadline, so a peer that
// sends slowly, sends nothing, or does not read costs only its own
// connection, and never more than the deadline. Only peers that sent a head
// count toward maxConnections (further heads are closed unanswered); peers
// still to send one wait apart, at most maxWaiting of them, the oldest
// closed to make room: silent peers, however many and however often
// renewed, cannot keep a scraper that sends its head at once from being
// answered. The page is made on this thread by `page`, once per answer.
//
// Owns its listening socket, its connections and its thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"

namespace velmora {

struct ListenAddress {
    std::string host;  // a numeric IPv4 or IPv6 address
    int port = 0;      // 1..65535; 0 only for tests (any free port)
};

// "127.0.0.1:9464" or "[::1]:9464". Host names are not resolved: the
// listener binds exactly the address named. nullopt with `why` otherwise.
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* why);

class MetricsListener {
public:
    using PageSource = std::function<std::string()>;
    struct Limits {
        std::chrono::milliseconds deadline{5000};      // per connection, for the whole exchange
        std::chrono::milliseconds headDeadline{1000};  // from the accept to the end of the request head
        size_t maxConnections = 16;                    // answered at once
        size_t maxWaiting = 64;                        // accepted, head still to come
        size_t maxHeadBytes = 8192;  // a longer request head is answered 400
    };

    explicit MetricsListener(PageSource page) : MetricsListener(std::move(page), Limits{}) {}
    MetricsListener(PageSource page, Limits limits);
    ~MetricsListener();  // stop()
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    // Binds and starts serving; false with `why` (nothing started) when the
    // address cannot be bound. Owner's thread; once.
    bool start(const ListenAddress& at, std::string* why);
    // The bound port (useful after binding port 0); 0 before start.
    int port() const { return port_; }
    // Closes the listener and every connection and ends the thread. Owner's
    // thread; a second call does nothing.
    void stop();

    // Answers sent whole (for tests and the log).
    uint64_t pagesServed() const { return pagesServed_.load(); }

private:
    void run();

    const PageSource page_;
    const Limits limits_;
    UniqueFd listen_;
    UniqueFd wake_;  // eventfd: stop
    int port_ = 0;
    std::atomic<uint64_t> pagesServed_{0};
    std::thread thread_;
};

}  // namespace velmora
