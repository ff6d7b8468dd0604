// The socket calls the engine is built on: accept, receive, send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "platform/socket_errors.h"
#include "platform/tcp_socket.h"

namespace velmora {
namespace {

UniqueFd connectTo(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
}

// Bounded wait for data or end of stream.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
}

struct Pair {
    UniqueFd listener;
    UniqueFd client;
    AcceptedSocket accepted;
};

Pair connectedPair() {
    Pair p;
    p.listener = createListeningSocket("127.0.0.1", 0);
    if (!p.listener.valid()) return p;
    p.client = connectTo(localPort(p.listener.get()));
    if (p.client.valid()) p.accepted = acceptConnection(p.listener.get());
    return p;
}

TEST(TcpSocket, AcceptedSocketIsNonBlockingWithPeerAndNoLinger) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.accepted.socket.valid());
    EXPECT_EQ(p.accepted.failure, 0);
    EXPECT_EQ(p.accepted.peerAddress, "127.0.0.1");
    EXPECT_EQ(p.accepted.peerPort, localPort(p.client.get()));
    EXPECT_TRUE(::fcntl(p.accepted.socket.get(), F_GETFL) & O_NONBLOCK);

    // The listener lingers; its connections must not, or closing one whose
    // peer stopped reading would block the closing thread.
    linger lg{};
    socklen_t len = sizeof lg;
    ASSERT_EQ(::getsockopt(p.listener.get(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    ASSERT_EQ(::getsockopt(p.accepted.socket.get(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 0);
}

TEST(TcpSocket, ReceiveReportsDataNothingPendingAndEnd) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.accepted.socket.valid());
    const int fd = p.accepted.socket.get();
    char buf[16];
    SocketResult r = receiveSome(fd, buf, sizeof buf);
    EXPECT_EQ(r.failure, failure::kIoPending);

    ASSERT_EQ(sendAll(p.client.get(), "abc", 3).failure, 0);
    ASSERT_TRUE(readable(fd));
    r = receiveSome(fd, buf, sizeof buf);
    EXPECT_EQ(r.failure, 0);
    EXPECT_EQ(r.bytes, 3);

    p.client.reset();
    ASSERT_TRUE(readable(fd));
    r = receiveSome(fd, buf, sizeof buf);
    EXPECT_EQ(r.failure, 0);
    EXPECT_EQ(r.bytes, 0);  // the peer closed
}

TEST(TcpSocket, SendAfterOwnShutdownFailsWithAReleaseCode) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.accepted.socket.valid());
    shutdownSocket(p.accepted.socket.get());
    const SocketResult r = sendAll(p.accepted.socket.get(), "x", 1);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_TRUE(isReleaseCode(r.failure)) << r.failure;
}

// The engine's write: what the socket takes now, never a wait. A peer that
// reads nothing fills the buffers and the rest is left (kIoPending); the
// bytes written and not yet acknowledged show in unsentBytes.
TEST(TcpSocket, SendSomeTakesWhatFitsWithoutWaiting) {
    Pair p = connectedPair();
    ASSERT_TRUE(p.accepted.socket.valid());
    const int fd = p.accepted.socket.get();
    EXPECT_EQ(unsentBytes(fd), 0);
    const std::string big(64 * 1024 * 1024, 's');
    const SocketResult r = sendSome(fd, big.data(), big.size());
    EXPECT_EQ(r.failure, failure::kIoPending);
    EXPECT_GT(r.bytes, 0);
    EXPECT_LT(static_cast<size_t>(r.bytes), big.size());
    EXPECT_GT(unsentBytes(fd), 0);

    const SocketResult small = sendSome(p.client.get(), "abc", 3);
    EXPECT_EQ(small.failure, 0);
    EXPECT_EQ(small.bytes, 3);

    shutdownSocket(fd);
    const SocketResult after = sendSome(fd, "x", 1);
    EXPECT_EQ(after.bytes, 0);
    EXPECT_TRUE(isReleaseCode(after.failure)) << after.failure;
    EXPECT_EQ(unsentBytes(-1), -1);
}

}  // namespace
}  // namespace velmora
