/*
 * Test helpers for the engine. EventLog records, under one mutex, the events that engine threads
 * raise, and lets a test wait until enough of one kind have come in. The socket helpers open
 * loopback clients and read with deadlines, so a stuck server fails a test and does not hang it.
 * RunningServer starts a TcpServer on a free port whose handlers log every event and then run the
 * optional extra hooks; it stops the server when destroyed. fileHolding makes a temporary file to
 * pass to sendFromFile.
 */
#include "net/tests/engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/tcp_socket.h"
#include "platform/write_all.h"
#include "test_support/test_client.h"

namespace velmora::testing {

using Clock = std::chrono::steady_clock;

// Waiters are notified after the lock is dropped, so a woken waiter does not block at once on the
// mutex the adder still holds.
void EventLog::add(Event e) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(std::move(e));
    }
    changed_.notify_all();
}

std::vector<Event> EventLog::snapshot() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
}

std::vector<Event> EventLog::of(EventKind kind) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_)
        if (e.kind == kind) out.push_back(e);
    return out;
}

bool EventLog::waitFor(EventKind kind, size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is checked before the first wait too, so events logged earlier count. The
    // result is true once n or more events of the kind exist, and false when the limit passes
    // first.
    return changed_.wait_for(hold, limit, [&] {
        size_t count = 0;
        for (const Event& e : events_)
            if (e.kind == kind) ++count;
        return count >= n;
    });
}

int freePort() { return pickFreePort(); }

bool connectSocket(int fd, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

UniqueFd connectClient(int port, int receiveBuffer) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The buffer is set before connect, while it can still shape the window the connection offers;
    // a small one makes server writes queue sooner.
    if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!connectSocket(fd.get(), port)) return UniqueFd();
    return fd;
}

Bytes sendUntilQueued(TcpServer& server, int slot, int socket, size_t pieceSize,
                      const std::function<Bytes(size_t size, int number)>& fill) {
    Bytes sent;
    // At most 32 pieces are sent. The result holds every piece, including the one that left output
    // queued. It is empty when a send fails or when all 32 pieces went out at once; with 64 KiB
    // pieces, for example, up to 2 MiB is tried.
    for (int number = 0; number < 32; ++number) {
        const Bytes piece = fill ? fill(pieceSize, number) : Bytes(pieceSize, 'q');
        if (server.send(slot, socket, piece) != 1) return {};
        sent += piece;
        if (server.queuedOutput(slot) > 0) return sent;
    }
    return {};
}

int clientPort(int fd) { return localPort(fd); }

bool writeAll(int fd, const std::string& data) {
    return sendAll(fd, data.data(), data.size()).failure == 0;
}

static int millisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, so poll returns at once; a negative timeout would make poll wait
    // forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string readExactly(int fd, size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, millisLeft(deadline)) <= 0) break;
        // Each recv asks only for what is still missing, so no byte past n is consumed. A timeout,
        // EOF or error returns what was read so far.
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool waitForEof(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, millisLeft(deadline)) <= 0) return false;
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got == 0) return true;
        // Data that arrives before the end is discarded. A reset counts as an ended peer, just
        // like an orderly EOF.
        if (got < 0) return errno == ECONNRESET;
    }
}

bool readableWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

void resetClose(UniqueFd& fd) {
    // Linger on with a zero time makes close send a reset instead of a FIN.
    linger lg{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    fd.reset();
}

RunningServer::RunningServer(Options o) {
    setUpEngine();
    Text address = "127.0.0.1";
    // The drain handler is set before start, since start hands it to the server's threads.
    server_.setDrainHandler([this, o](int slot, int socket, int userValue, int eventTag) {
        log_.add({EventKind::Drain, slot, socket, userValue, 0, eventTag, {}});
        if (o.onDrainExtra) o.onDrainExtra(server_, slot, socket);
    });
    // Up to five tries, each with a newly picked port, since the port can be taken before start
    // binds it. After five failures started_ stays false.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        port_ = freePort();
        started_ = server_.start(
                       o.serverNumber,
                       [this](int slot, int socket, int value, int eventTag) {
                           log_.add({EventKind::Accept, slot, socket, value, 0, eventTag, {}});
                       },
                       [this](int slot, int socket, int userValue, int eventTag) {
                           log_.add({EventKind::Close, slot, socket, userValue, 0, eventTag, {}});
                       },
                       [this, o](int slot, int socket, int bytes, int userValue, int eventTag) {
                           std::string data = server_.readReceived(slot, socket, bytes);
                           // Without recordBytes, only the first byte is logged, which keeps the
                           // log small under large transfers.
                           if (!o.recordBytes) data.resize(std::min<size_t>(data.size(), 1));
                           log_.add({EventKind::Receive, slot, socket, bytes, userValue, eventTag, data});
                           if (o.onReceiveExtra) o.onReceiveExtra(server_, slot, socket, bytes);
                       },
                       [this, o](int slot, int socket, int userValue, int eventTag) {
                           log_.add({EventKind::Timeout, slot, socket, userValue, 0, eventTag, {}});
                           if (o.onTimeoutExtra) o.onTimeoutExtra(server_, slot, socket);
                       },
                       address, port_, 0, 0, o.ioThreadCount, o.connectionLimit, o.eventTag,
                       o.defaultTimeout, 0, o.checkInterval) == 1;
    }
}

// This is called even when start never succeeded; stop then answers 0.
RunningServer::~RunningServer() { server_.stop(); }

SharedFile fileHolding(const Bytes& bytes, std::string* path) {
    char name[] = "/tmp/engine-file-XXXXXX";
    UniqueFd fd(::mkstemp(name));
    if (!fd.valid()) return nullptr;
    // Without a path, the name is unlinked at once, so the file lives only as long as its
    // descriptor's last holder.
    if (path) {
        *path = name;
    } else {
        ::unlink(name);
    }
    if (!velmora::writeAll(fd.get(), bytes)) return nullptr;
    return std::make_shared<const UniqueFd>(std::move(fd));
}

}  // namespace velmora::testing
