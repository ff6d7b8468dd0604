/*
 * Wraps Linux IPv4 TCP calls so that each reports through failureCodeFromErrno instead of raw
 * errno. The listener is created blocking, but the connections it accepts come back non-blocking.
 * On those, receiveSome and sendSome return kIoPending instead of waiting, while sendAll polls
 * until every byte is written. Small helpers read the bound port, the unacknowledged send queue
 * and the process's descriptor count.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "platform/socket_errors.h"

namespace velmora {

namespace {
// Reads errno at once, so it must be called before anything else can overwrite it; `bytes` keeps
// the count moved before the failure.
SocketResult failed(long bytes) { return {bytes, failureCodeFromErrno(errno)}; }
}  // namespace

UniqueFd createListeningSocket(const Text& address, int port, int* failureOut) {
    // errno is read inside the lambda, before fd goes out of scope and its close can change errno.
    auto fail = [&](UniqueFd&) {
        if (failureOut) *failureOut = failureCodeFromErrno(errno);
        return UniqueFd();
    };
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(fd);
    int on = 1;
    // A restarted server must bind again while old connections sit in TIME_WAIT.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton sets no errno for malformed text, so EINVAL is set by hand to give a meaningful
    // failure code.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        errno = EINVAL;
        return fail(fd);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(fd);
    if (::listen(fd.get(), INT_MAX) != 0) return fail(fd);  // the kernel caps it at somaxconn
    // Set after listen, so it applies to the listener and is inherited by accepted sockets, which
    // switch it off.
    linger lg{1, 5};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (failureOut) *failureOut = 0;
    return fd;
}

int localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

AcceptedSocket acceptConnection(int listenFd) {
    AcceptedSocket out;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        out.failure = failureCodeFromErrno(errno);
        return out;
    }
    out.socket.reset(fd);
    // An accepted socket inherits the listener's linger (on, 5 s); with it a
    // close of a connection whose peer stopped reading would block the
    // closing engine thread for up to 5 s. Connections close gracefully in
    // the background instead.
    linger off{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    out.peerAddress = text;
    out.peerPort = ntohs(sa.sin_port);
    return out;
}

SocketResult receiveSome(int fd, char* buf, size_t capacity) {
    for (;;) {
        ssize_t n = ::recv(fd, buf, capacity, 0);
        // A return of 0 means the peer closed; EAGAIN maps to kIoPending through failed(0).
        if (n >= 0) return {static_cast<long>(n), 0};
        if (errno != EINTR) return failed(0);
    }
}

SocketResult sendSome(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A return of 0 or EAGAIN ends the loop; EAGAIN yields kIoPending with bytes telling how
        // much went out, e.g. 4096 of 10000.
        if (n < 0 && errno == EINTR) continue;
        return failed(static_cast<long>(done));
    }
    return {static_cast<long>(done), 0};
}

SocketResult sendAll(int fd, const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // A timeout of -1 waits indefinitely; an EINTR from poll just retries the send.
            int r = ::poll(&p, 1, -1);
            if (r < 0 && errno != EINTR) return failed(static_cast<long>(done));
            // POLLHUP/POLLERR: the next send reports the cause.
            continue;
        }
        return failed(static_cast<long>(done));
    }
    return {static_cast<long>(done), 0};
}

int unsentBytes(int fd) {
    int count = 0;
    return ::ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

void shutdownSocket(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Text resolveIPv4(const Text& hostOrAddress) {
    in_addr probe{};
    // Dotted input is returned unchanged, with no lookup.
    if (::inet_pton(AF_INET, hostOrAddress.c_str(), &probe) == 1) return hostOrAddress;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first result is used, and freeaddrinfo must come only after its text has been
    // copied out.
    if (::getaddrinfo(hostOrAddress.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    char text[INET_ADDRSTRLEN] = {};
    auto* sa = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    return text;
}

int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* e = ::readdir(dir)) {
        // Skips '.' and '..', so each remaining entry is one descriptor number.
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // opendir holds one descriptor of its own while listing, so it is subtracted.
    return count - 1;  // the directory stream's own descriptor
}

}  // namespace velmora
