/*
 * Serves the metrics page over HTTP/1.1 on a thread of its own. start binds a nonblocking
 * listening socket and an eventfd, run watches both and every accepted connection with epoll, and
 * stop raises the eventfd and joins. Each connection is an Exchange that goes from Reading through
 * Writing to Draining. A complete head admits it against the cap on exchanges past Reading; the
 * whole answer is then built at once, written, and the socket half closed and drained until the
 * peer hangs up or the deadline passes. Peers beyond maxWaiting that are still sending a head push
 * out the one accepted first.
 */
#include "stats/metrics_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <map>

#include "stats/metrics_page.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Epoll data values for the two fixed descriptors; run tells them from connection events by these
// values.
constexpr uint64_t kListenData = 0;
constexpr uint64_t kWakeData = 1;

std::string errnoText() { return std::strerror(errno); }

// One exchange: read a head, write the answer, then read what the peer
// still sends until it closes (so that closing never resets an answer the
// peer has not read yet).
struct Exchange {
    enum class Phase { Reading, Writing, Draining };
    UniqueFd fd;
    uint64_t serial = 0;  // order of accept
    Clock::time_point deadline;
    Phase phase = Phase::Reading;
    std::string in;
    std::string out;
    size_t sent = 0;
};

std::string answer(int status, std::string_view reason, std::string_view type, const std::string& body,
                   bool headOnly) {
    // Each answer carries an exact Content-Length and Connection: close, so one connection serves
    // one request.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // For HEAD the Content-Length still counts the body that is left out.
    if (!headOnly) out += body;
    return out;
}

// The end of the head in `in` (just past the blank line), or npos.
size_t headEnd(const std::string& in) {
    // Both forms are searched because a head may end in bare LF; the earlier end wins. For example
    // "GET / HTTP/1.1\n\n" has lf at 14 and gives 16.
    const size_t crlf = in.find("\r\n\r\n");
    const size_t lf = in.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    if (crlf == std::string::npos) return lf + 2;
    if (lf == std::string::npos) return crlf + 4;
    return std::min(crlf + 4, lf + 2);
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* why) {
    auto fail = [&](const std::string& w) -> std::optional<ListenAddress> {
        if (why) *why = w;
        return std::nullopt;
    };
    ListenAddress a;
    std::string_view host;
    std::string_view port;
    // "[::1]:9100" gives host "::1" and port "9100"; the closing bracket must be followed by a
    // colon.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return fail("expected [IPv6]:PORT");
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return fail("not an IPv6 address");
    } else {
        // The last colon splits host from port, so an IPv6 address without brackets leaves a host
        // that inet_pton rejects as IPv4.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("expected ADDRESS:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        in_addr v4{};
        if (::inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) {
            return fail("not a numeric IPv4 address (an IPv6 address goes in brackets)");
        }
    }
    int p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars must take the whole port text: "80x" stops early and "+80" does not parse.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
        return fail("not a port number (1 to 65535)");
    }
    a.host = std::string(host);
    a.port = p;
    return a;
}

MetricsListener::MetricsListener(PageSource page, Limits limits) : page_(std::move(page)), limits_(limits) {}

MetricsListener::~MetricsListener() { stop(); }

bool MetricsListener::start(const ListenAddress& at, std::string* why) {
    auto fail = [&](const std::string& w) {
        if (why) *why = w;
        listen_.reset();
        wake_.reset();
        return false;
    };
    if (thread_.joinable()) {
        if (why) *why = "started already";
        return false;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    // A colon in the host marks IPv6; a dotted IPv4 host has none.
    if (at.host.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(at.port));
        if (::inet_pton(AF_INET6, at.host.c_str(), &sa->sin6_addr) != 1) return fail("not an address: " + at.host);
        len = sizeof(sockaddr_in6);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(at.port));
        if (::inet_pton(AF_INET, at.host.c_str(), &sa->sin_addr) != 1) return fail("not an address: " + at.host);
        len = sizeof(sockaddr_in);
    }
    listen_.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_.valid()) return fail("socket: " + errnoText());
    const int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(listen_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return fail("cannot bind " + at.host + ":" + std::to_string(at.port) + ": " + errnoText());
    }
    if (::listen(listen_.get(), 64) != 0) return fail("listen: " + errnoText());
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) return fail("eventfd: " + errnoText());
    // The thread starts last, once every descriptor it uses is open; fail closes both on any
    // earlier failure.
    thread_ = std::thread([this] { run(); });
    return true;
}

void MetricsListener::stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    // The raised eventfd makes run return after its next epoll_wait. The descriptors are closed
    // only after the join because the thread still uses them.
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // An eventfd write only fails when its counter is full: it is raised already.
    }
    thread_.join();
    listen_.reset();
    wake_.reset();
}

void MetricsListener::run() {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.valid()) return;
    auto watch = [&](int op, int fd, uint32_t events, uint64_t data) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = data;
        return ::epoll_ctl(epoll.get(), op, fd, &ev) == 0;
    };
    watch(EPOLL_CTL_ADD, listen_.get(), EPOLLIN, kListenData);
    watch(EPOLL_CTL_ADD, wake_.get(), EPOLLIN, kWakeData);

    // By descriptor number; the number is the event's data (above 1, as 0
    // and 1 are standard streams and never a socket here).
    std::map<int, Exchange> exchanges;
    auto finish = [&](int fd) { exchanges.erase(fd); };  // closing removes it from epoll

    auto answering = [&] {
        size_t n = 0;
        // Exchanges past Reading are the ones being answered; those still sending a head are the
        // waiting ones.
        for (const auto& [fd, x] : exchanges) n += x.phase != Exchange::Phase::Reading;
        return n;
    };
    // A head is in: the peer counts toward the cap from now on, and has the
    // rest of the exchange's deadline. False when the cap is reached (the
    // peer is then closed unanswered).
    auto admit = [&](Exchange& x) {
        if (answering() >= limits_.maxConnections) return false;
        // The earlier deadline wins, so admitting can only shorten the time set at accept.
        x.deadline = std::min(x.deadline, Clock::now() + limits_.deadline);
        return true;
    };
    auto startAnswer = [&](Exchange& x) {
        const size_t end = headEnd(x.in);
        const std::string_view head(x.in.data(), end);
        // Only the request line is parsed; other header lines are ignored. The method and target
        // are the words before the first and second spaces, and the query is cut, so "GET
        // /metrics?x=1 HTTP/1.1" gets the page.
        const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        const std::string_view method = line.substr(0, sp1);
        const std::string_view target =
            sp1 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view path = target.substr(0, target.find('?'));
        const bool headOnly = method == "HEAD";
        if ((method == "GET" || headOnly) && path == "/metrics") {
            // The page is built on this thread for each request; with no page source the body is
            // empty.
            x.out = answer(200, "OK", kMetricsContentType, page_ ? page_() : std::string(), headOnly);
        } else {
            x.out = answer(404, "Not Found", "text/plain; charset=utf-8", "not found\n", headOnly);
        }
        x.phase = Exchange::Phase::Writing;
        watch(EPOLL_CTL_MOD, x.fd.get(), EPOLLOUT, static_cast<uint64_t>(x.fd.get()));
    };

    auto readSome = [&](Exchange& x) {
        char buf[4096];
        while (true) {
            const ssize_t n = ::recv(x.fd.get(), buf, sizeof buf, 0);
            if (n > 0) {
                // While draining, data is read and thrown away only to see the peer close; the
                // loop runs until EAGAIN.
                if (x.phase == Exchange::Phase::Draining) continue;  // dropped
                x.in.append(buf, static_cast<size_t>(n));
                const size_t end = headEnd(x.in);
                // A head that ends within maxHeadBytes is answered, and any bytes after it are
                // ignored.
                if (end != std::string::npos && end <= limits_.maxHeadBytes) {
                    if (!admit(x)) return false;
                    startAnswer(x);
                    return true;
                }
                // Too many bytes and no head end: the peer must still pass admit, then gets a 400.
                if (x.in.size() > limits_.maxHeadBytes) {
                    if (!admit(x)) return false;
                    x.out = answer(400, "Bad Request", "text/plain; charset=utf-8", "request head too long\n", false);
                    x.phase = Exchange::Phase::Writing;
                    watch(EPOLL_CTL_MOD, x.fd.get(), EPOLLOUT, static_cast<uint64_t>(x.fd.get()));
                    return true;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;  // closed by the peer, or gone
        }
    };

    auto writeSome = [&](Exchange& x) {
        while (x.sent < x.out.size()) {
            // MSG_NOSIGNAL makes a write to a peer that has gone fail with EPIPE rather than raise
            // SIGPIPE.
            const ssize_t n = ::send(x.fd.get(), x.out.data() + x.sent, x.out.size() - x.sent, MSG_NOSIGNAL);
            if (n > 0) {
                x.sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
        // Counted once the whole answer is handed to the socket, before the peer has read it.
        pagesServed_.fetch_add(1);
        ::shutdown(x.fd.get(), SHUT_WR);
        x.phase = Exchange::Phase::Draining;
        x.out.clear();
        x.in.clear();
        watch(EPOLL_CTL_MOD, x.fd.get(), EPOLLIN, static_cast<uint64_t>(x.fd.get()));
        return true;
    };

    uint64_t nextSerial = 0;
    epoll_event events[32];
    while (true) {
        // Sleep until the next deadline at most.
        int timeoutMs = -1;
        const Clock::time_point now = Clock::now();
        for (auto it = exchanges.begin(); it != exchanges.end();) {
            // Expired exchanges close here whatever their phase, so a draining peer that never
            // closes is cut off at its deadline.
            if (it->second.deadline <= now) {
                it = exchanges.erase(it);
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(it->second.deadline - now).count() + 1;
            if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
            ++it;
        }
        const int n = ::epoll_wait(epoll.get(), events, 32, timeoutMs);
        // EINTR leaves n negative, so no events are handled and the loop starts over; any other
        // epoll failure ends the thread.
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            const uint64_t data = events[i].data.u64;
            // The eventfd ends the loop at once, even with other events pending in this batch;
            // open exchanges close as the map is destroyed.
            if (data == kWakeData) return;
            if (data == kListenData) {
                while (true) {
                    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                    if (!fd.valid()) break;  // EAGAIN, or a failure that the next event retries
                    // Waiting peers are those still sending a head. At maxWaiting, the Reading
                    // exchange with the smallest serial is closed to make room: with maxWaiting 2
                    // and serials 5 and 7 waiting, a new peer closes 5.
                    size_t waiting = exchanges.size() - answering();
                    while (waiting >= limits_.maxWaiting && waiting > 0) {
                        // Room for the newest: the peer that has been silent longest goes.
                        auto oldest = exchanges.end();
                        for (auto e = exchanges.begin(); e != exchanges.end(); ++e) {
                            if (e->second.phase != Exchange::Phase::Reading) continue;
                            if (oldest == exchanges.end() || e->second.serial < oldest->second.serial) oldest = e;
                        }
                        exchanges.erase(oldest);
                        --waiting;
                    }
                    // With maxWaiting 0 the accepted socket closes as fd leaves scope at the end
                    // of this pass.
                    if (limits_.maxWaiting == 0) continue;  // closed at once
                    const int key = fd.get();
                    Exchange& x = exchanges[key];
                    x.fd = std::move(fd);
                    x.serial = nextSerial++;
                    // A peer still sending its head has the shorter of headDeadline and deadline.
                    // That deadline also bounds the whole exchange, since admit can only move it
                    // earlier.
                    x.deadline = Clock::now() + std::min(limits_.headDeadline, limits_.deadline);
                    watch(EPOLL_CTL_ADD, key, EPOLLIN, static_cast<uint64_t>(key));
                }
                continue;
            }
            auto it = exchanges.find(static_cast<int>(data));
            // An event for a descriptor closed earlier in this batch finds no exchange and is
            // skipped.
            if (it == exchanges.end()) continue;
            Exchange& x = it->second;
            bool alive = true;
            if (x.phase == Exchange::Phase::Writing) {
                alive = writeSome(x);
            } else {
                alive = readSome(x);
                // Once the head is in, the answer is written at once instead of waiting for an
                // EPOLLOUT event.
                if (alive && x.phase == Exchange::Phase::Writing) alive = writeSome(x);
            }
            if (!alive) finish(static_cast<int>(data));
        }
    }
}

}  // namespace velmora
