// Events of one connection's life: accept, receive, send, peer close and
// closeConnection, with the arguments the handlers are promised.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

TEST(TcpServerEvents, AcceptReceiveAndPeerCloseCarryTheirArguments) {
    RunningServer::Options options;
    options.owner = 77;
    options.onReceiveExtra = [](TcpServer& server, int slot, int, int) { server.setUserValue(slot, 4242); };
    RunningServer running(options);
    ASSERT_TRUE(running.started());

    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    EXPECT_EQ(accept.slot, 1);
    EXPECT_GE(accept.socket, 0);
    EXPECT_EQ(accept.value, 0);
    EXPECT_EQ(accept.owner, 77);

    // The peer is reported with the port it really connects from.
    Text address;
    int port = 0, socket = -1;
    running.server().peerInfo(1, address, port, socket);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, clientPort(client.get()));
    EXPECT_EQ(socket, accept.socket);
    Text freeAddress;
    int freePortOut = 0, freeSocket = -1;
    peerInfo(running.server().serverNumber(), 1, freeAddress, freePortOut, freeSocket);
    EXPECT_EQ(freePortOut, port);

    ASSERT_TRUE(writeAll(client.get(), "hello"));
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, 1));
    Event first = running.log().of(EventKind::Receive)[0];
    EXPECT_EQ(first.slot, 1);
    EXPECT_EQ(first.socket, accept.socket);
    EXPECT_EQ(first.value, 5);
    EXPECT_EQ(first.bytes, "hello");
    EXPECT_EQ(first.userValue, 0);  // set by the handler only after this event
    EXPECT_EQ(first.owner, 77);

    ASSERT_TRUE(writeAll(client.get(), "again"));
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, 2));
    EXPECT_EQ(running.log().of(EventKind::Receive)[1].userValue, 4242);

    client.reset();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    const Event close = running.log().of(EventKind::Close)[0];
    EXPECT_EQ(close.slot, 1);
    EXPECT_EQ(close.socket, accept.socket);
    EXPECT_EQ(close.value, 4242);
    EXPECT_EQ(close.owner, 77);
}

TEST(TcpServerEvents, ReceivesOfOneConnectionArriveInOrderWithoutLoss) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(client.valid());
    std::string sent;
    for (int i = 0; i < 2000; ++i) sent += std::to_string(i) + ",";
    // Several writes, some large enough to fill the receive buffer.
    sent += std::string(200000, 'x');
    ASSERT_TRUE(writeAll(client.get(), sent));
    client.reset();
    EXPECT_TRUE(running.log().waitFor(EventKind::Close, 1));
    std::string received;
    for (const Event& e : running.log().of(EventKind::Receive)) {
        EXPECT_EQ(e.value, static_cast<int>(e.bytes.size()));
        received += e.bytes;
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

// The view and the copy of a delivery hold the same bytes, also for
// deliveries that fill the receive buffer.
TEST(TcpServerEvents, SendFromReceiveHandlerEchoes) {
    RunningServer::Options options;
    options.onReceiveExtra = [](TcpServer& server, int slot, int socket, int bytes) {
        Bytes data = server.readReceived(slot, socket, bytes);
        EXPECT_TRUE(receivedView(server.serverNumber(), slot, socket, bytes) == data);
        EXPECT_EQ(send(server.serverNumber(), slot, socket, "<" + data + ">"), 1);
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(writeAll(client.get(), "ping"));
    EXPECT_EQ(readExactly(client.get(), 6), "<ping>");

    Bytes large(3 * 81920 + 7, 'x');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(writeAll(client.get(), large));
    std::string echoed;  // without the brackets around each delivery
    char piece[65536];
    while (echoed.size() < large.size() && readableWithin(client.get(), std::chrono::seconds(10))) {
        const ssize_t n = ::recv(client.get(), piece, sizeof piece, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i)
            if (piece[i] != '<' && piece[i] != '>') echoed += piece[i];
    }
    EXPECT_TRUE(echoed == large);
}

TEST(TcpServerEvents, SendReturnsOnlyAfterEveryByteWentOut) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];

    // Far more than the socket buffers hold, so the send must wait for the
    // client to read.
    const Bytes payload(48 * 1024 * 1024, 'p');
    std::atomic<bool> returned{false};
    std::atomic<int> result{-1};
    std::thread sender([&] {
        result = running.server().send(accept.slot, accept.socket, payload);
        returned = true;
    });
    // Bytes are flowing, yet the send cannot be complete: most of it still
    // waits for the client to read.
    ASSERT_TRUE(readableWithin(client.get(), std::chrono::seconds(10)));
    EXPECT_FALSE(returned.load());
    const std::string got = readExactly(client.get(), payload.size(), std::chrono::seconds(60));
    sender.join();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_EQ(result.load(), 1);
}

TEST(TcpServerEvents, CloseConnectionReleasesTheSlotWithOnClose) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    running.server().setUserValue(accept.slot, 9);

    EXPECT_EQ(running.server().closeConnection(accept.slot), 1);
    EXPECT_TRUE(waitForEof(client.get()));
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    const Event close = running.log().of(EventKind::Close)[0];
    EXPECT_EQ(close.slot, accept.slot);
    EXPECT_EQ(close.socket, accept.socket);
    EXPECT_EQ(close.value, 9);
    // Closing again closes nothing new and still answers 1.
    EXPECT_EQ(running.server().closeConnection(accept.slot), 1);
    EXPECT_EQ(running.server().closeConnection(0), 0);
    EXPECT_EQ(running.log().of(EventKind::Close).size(), 1u);
}

TEST(TcpServerEvents, BadArgumentsAreRefusedWithoutSideEffects) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    TcpServer& server = running.server();

    EXPECT_EQ(server.send(accept.slot, accept.socket, ""), 0);
    EXPECT_EQ(server.send(0, accept.socket, "x"), 0);
    EXPECT_EQ(server.send(accept.slot, accept.socket + 1000, "x"), 0);  // not the slot's socket
    EXPECT_EQ(server.readReceived(accept.slot, accept.socket, 0), "");
    EXPECT_EQ(server.readReceived(0, accept.socket, 5), "");
    EXPECT_EQ(server.readReceived(accept.slot, accept.socket, 81921), "");  // beyond the buffer
    EXPECT_EQ(server.readReceived(accept.slot, accept.socket, 81920).size(), 81920u);
    EXPECT_EQ(server.receivedView(accept.slot, accept.socket, 0), "");
    EXPECT_EQ(server.receivedView(0, accept.socket, 5), "");
    EXPECT_EQ(server.receivedView(accept.slot, accept.socket, 81921), "");
    EXPECT_EQ(server.receivedView(accept.slot, accept.socket, 81920).size(), 81920u);
    EXPECT_FALSE(readableWithin(client.get(), milliseconds(50)));

    TcpServer none;  // server number 0 answers 0 everywhere
    EXPECT_EQ(none.send(1, accept.socket, "x"), 0);
    EXPECT_EQ(none.touch(1), 0);
    EXPECT_EQ(none.getUserValue(1), 0);
    EXPECT_EQ(none.connectedSlotCount(), 0);
    EXPECT_EQ(none.stop(), 0);
}

TEST(TcpServerEvents, PerSlotAccessors) {
    RunningServer::Options options;
    options.defaultTimeout = 30;
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    TcpServer& server = running.server();

    EXPECT_EQ(server.remainingTime(1), 30);
    struct Case {
        int requested;
        int stored;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{-5, 1}, Case{2, 2}, Case{600, 600}}) {
        EXPECT_EQ(server.setConnectionTimeout(1, c.requested), 1);
        EXPECT_EQ(server.remainingTime(1), c.stored) << c.requested;
    }
    EXPECT_EQ(setConnectionTimeout(server.serverNumber(), 1, 45), 1);
    EXPECT_EQ(server.remainingTime(1), 45);
    EXPECT_EQ(server.setUserValue(1, -3), 1);
    EXPECT_EQ(server.getUserValue(1), -3);
    EXPECT_EQ(server.touch(1), 1);
    EXPECT_GT(server.lastActivityTime(1), 0);
    EXPECT_EQ(server.setDefaultTimeout(0), 1);
    EXPECT_EQ(serverSettings(server.serverNumber()).defaultTimeout, 1);
    EXPECT_GT(server.listeningSocket(), 0);
}

}  // namespace
}  // namespace velmora::testing
