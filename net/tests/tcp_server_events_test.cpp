// Events of one connection's life: accept, receive, send, peer close and
// closeConnection, with the arguments the handlers are promised.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

TEST(TcpServerEvents, AcceptReceiveAndPeerCloseCarryTheirArguments) {
    RunningServer::Options options;
    options.eventTag = 77;
    options.onReceiveExtra = [](TcpServer& server, int slot, int socket, int) { server.setUserValue(slot, socket, 4242); };
    RunningServer running(options);
    ASSERT_TRUE(running.started());

    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    EXPECT_EQ(accept.slot, 1);
    EXPECT_GE(accept.socket, 0);
    EXPECT_EQ(accept.value, 0);
    EXPECT_EQ(accept.eventTag, 77);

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
    EXPECT_EQ(first.eventTag, 77);

    ASSERT_TRUE(writeAll(client.get(), "again"));
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, 2));
    EXPECT_EQ(running.log().of(EventKind::Receive)[1].userValue, 4242);

    client.reset();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    const Event close = running.log().of(EventKind::Close)[0];
    EXPECT_EQ(close.slot, 1);
    EXPECT_EQ(close.socket, accept.socket);
    EXPECT_EQ(close.value, 4242);
    EXPECT_EQ(close.eventTag, 77);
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

// A patterned payload, so that a reordered or repeated piece shows.
Bytes pattern(size_t size, char salt) {
    Bytes out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i / 7 + static_cast<size_t>(salt)) % 26);
    return out;
}

TEST(TcpServerEvents, SendNeverWaitsAndQueuedBytesArriveWholeInOrder) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port(), 4096);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    TcpServer& server = running.server();

    // Far more than the socket buffers hold: send returns before the client
    // read anything, with the rest queued; later sends append behind it,
    // shared bytes included.
    const Bytes first = sendUntilQueued(server, accept.slot, accept.socket, 512 * 1024,
                                        [](size_t size, int number) { return pattern(size, static_cast<char>(number)); });
    ASSERT_FALSE(first.empty());
    const auto shared = std::make_shared<const std::string>(pattern(300000, 2));
    const Bytes last = pattern(1000, 3);
    EXPECT_EQ(server.sendShared(accept.slot, accept.socket, shared, 1000, 200000), 1);
    EXPECT_EQ(server.send(accept.slot, accept.socket, last), 1);
    EXPECT_TRUE(running.log().of(EventKind::Drain).empty());

    const Bytes expected = first + shared->substr(1000, 200000) + last;
    const std::string got = readExactly(client.get(), expected.size(), std::chrono::seconds(60));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // The queue emptied after sends had to queue: one drain event.
    ASSERT_TRUE(running.log().waitFor(EventKind::Drain, 1));
    const Event drain = running.log().of(EventKind::Drain)[0];
    EXPECT_EQ(drain.slot, accept.slot);
    EXPECT_EQ(drain.socket, accept.socket);
    EXPECT_EQ(drain.eventTag, 77);
    EXPECT_EQ(server.queuedOutput(accept.slot), 0);

    // A send the socket takes at once raises no drain event.
    EXPECT_EQ(server.send(accept.slot, accept.socket, "short"), 1);
    EXPECT_EQ(readExactly(client.get(), 5), "short");
    EXPECT_FALSE(running.log().waitFor(EventKind::Drain, 2, std::chrono::milliseconds(200)));
    // Shared ranges outside the bytes are refused.
    EXPECT_EQ(server.sendShared(accept.slot, accept.socket, shared, 299999, 2), 0);
    EXPECT_EQ(server.sendShared(accept.slot, accept.socket, nullptr, 0, 1), 0);
}

// A file answer leaves whole and in order behind and before other sends,
// however slowly the peer reads, with one drain event once it is out; the
// queued part holds the file, not a copy (the copied bound stays free).
TEST(TcpServerEvents, FileRangesLeaveWholeInOrderBetweenOtherSends) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port(), 4096);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    TcpServer& server = running.server();

    const Bytes onDisk = pattern(6 * 1024 * 1024, 4);
    const SharedFile file = fileHolding(onDisk);
    ASSERT_TRUE(file);
    const Bytes head = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n";
    // More than the bound of copied bytes, queued at once: only files do not count.
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket, head, file, 100, 5000000), 1);
    EXPECT_GT(server.queuedOutput(accept.slot), 0);
    EXPECT_EQ(server.send(accept.slot, accept.socket, "between"), 1);
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket, {}, file, 6 * 1024 * 1024 - 10, 10), 1);
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket, "head only", nullptr, 0, 0), 1);

    const Bytes expected = head + onDisk.substr(100, 5000000) + "between" + onDisk.substr(onDisk.size() - 10) +
                           "head only";
    const std::string got = readExactly(client.get(), expected.size(), std::chrono::seconds(60));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    ASSERT_TRUE(running.log().waitFor(EventKind::Drain, 1));
    EXPECT_EQ(server.queuedOutput(accept.slot), 0);

    // Refused without effect: a range without its file, nothing at all, a
    // negative offset, a pair that is not the live connection.
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket, "x", nullptr, 0, 1), 0);
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket, {}, file, 0, 0), 0);
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket, {}, file, -1, 1), 0);
    EXPECT_EQ(server.sendFromFile(accept.slot, accept.socket + 1000, "x", file, 0, 1), 0);
    EXPECT_FALSE(readableWithin(client.get(), std::chrono::milliseconds(100)));
}

// A file that shrinks while its range waits in the queue cannot give the
// bytes the peer was promised: the connection is cut once the bytes that
// exist are out (the owner may have queued more in the socket before the
// file shrank, as far as the socket's buffers take), never left hanging. A range found past the end at the
// first write sends nothing and leaves the connection to another answer.
TEST(TcpServerEvents, AFileThatShrinksUnderItsRangeCutsTheConnection) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    // Far more than the socket's buffers hold, so the cut comes before the end.
    const Bytes onDisk = pattern(16 * 1024 * 1024, 6);

    for (const bool shrinkFirst : {false, true}) {
        SCOPED_TRACE(shrinkFirst ? "range already past the end" : "shrinks while queued");
        const size_t closes = running.log().of(EventKind::Close).size();
        UniqueFd client = connectClient(running.port(), 4096);
        ASSERT_TRUE(running.log().waitFor(EventKind::Accept, shrinkFirst ? 2 : 1));
        const Event accept = running.log().of(EventKind::Accept).back();
        std::string path;
        const SharedFile file = fileHolding(onDisk, &path);
        ASSERT_TRUE(file);
        if (shrinkFirst) {
            ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
        }
        const int sent = running.server().sendFromFile(accept.slot, accept.socket, "head", file, 0, onDisk.size());
        if (!shrinkFirst) {
            EXPECT_EQ(sent, 1);
            ASSERT_GT(running.server().queuedOutput(accept.slot), 0);
            ASSERT_EQ(::truncate(path.c_str(), 1024 * 1024), 0);
        } else {
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(running.server().send(accept.slot, accept.socket, "another answer"), 1);
            EXPECT_EQ(readExactly(client.get(), 14), "another answer");
            EXPECT_EQ(running.server().closeConnection(accept.slot, accept.socket), 1);
        }
        ::unlink(path.c_str());
        std::string got;
        char piece[65536];
        while (readableWithin(client.get(), std::chrono::seconds(10))) {
            const ssize_t n = ::recv(client.get(), piece, sizeof piece, 0);
            if (n <= 0) break;
            got.append(piece, static_cast<size_t>(n));
        }
        if (shrinkFirst) {
            EXPECT_EQ(got, "");  // the end of the stream follows the other answer
        } else {
            EXPECT_GE(got.size(), 4u + 1024 * 1024);
            ASSERT_LT(got.size(), 4u + onDisk.size());
            // The bytes the file still holds arrive intact. Those past its
            // new end that went out before it shrank left from the file's
            // pages as they were when the socket sent them, as with any
            // server sending from the page cache.
            const size_t kept = 4u + 1024 * 1024;
            EXPECT_TRUE(got.compare(0, kept, ("head" + onDisk).substr(0, kept)) == 0);
        }
        EXPECT_TRUE(running.log().waitFor(EventKind::Close, closes + 1));
    }
}

TEST(TcpServerEvents, CloseConnectionReleasesTheSlotWithOnClose) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event accept = running.log().of(EventKind::Accept)[0];
    running.server().setUserValue(accept.slot, accept.socket, 9);

    // A pair that is not the live connection closes nothing.
    EXPECT_EQ(running.server().closeConnection(accept.slot, accept.socket + 1), 0);
    EXPECT_FALSE(readableWithin(client.get(), std::chrono::milliseconds(100)));
    EXPECT_EQ(running.server().closeConnection(accept.slot, accept.socket), 1);
    EXPECT_TRUE(waitForEof(client.get()));
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    const Event close = running.log().of(EventKind::Close)[0];
    EXPECT_EQ(close.slot, accept.slot);
    EXPECT_EQ(close.socket, accept.socket);
    EXPECT_EQ(close.value, 9);
    // The pair of an ended connection names nothing any more.
    EXPECT_EQ(running.server().closeConnection(accept.slot, accept.socket), 0);
    EXPECT_EQ(running.server().closeConnection(0, accept.socket), 0);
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
    EXPECT_EQ(server.setConnectionPhase(accept.slot, accept.socket + 1000, ConnectionPhase::Responding), 0);
    EXPECT_EQ(server.setConnectionPhase(0, accept.socket, ConnectionPhase::Responding), 0);
    EXPECT_EQ(server.queuedOutput(0), 0);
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
    EXPECT_EQ(none.touch(1, accept.socket), 0);
    EXPECT_EQ(none.getUserValue(1, accept.socket), 0);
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
    const int socket = running.log().of(EventKind::Accept)[0].socket;

    EXPECT_EQ(server.remainingTime(1, socket), 30);
    struct Case {
        int requested;
        int stored;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{-5, 1}, Case{2, 2}, Case{600, 600}}) {
        EXPECT_EQ(server.setConnectionTimeout(1, socket, c.requested), 1);
        EXPECT_EQ(server.remainingTime(1, socket), c.stored) << c.requested;
    }
    EXPECT_EQ(setConnectionTimeout(server.serverNumber(), 1, socket, 45), 1);
    EXPECT_EQ(server.remainingTime(1, socket), 45);
    EXPECT_EQ(server.setUserValue(1, socket, -3), 1);
    EXPECT_EQ(server.getUserValue(1, socket), -3);
    EXPECT_EQ(server.touch(1, socket), 1);
    EXPECT_GT(server.lastActivityTime(1, socket), 0);
    EXPECT_EQ(server.setDefaultTimeout(0), 1);
    EXPECT_EQ(serverSettings(server.serverNumber()).defaultTimeout, 1);
    EXPECT_GT(server.listeningSocket(), 0);
}

// A slot's next connection starts with every field fresh, and a pair kept
// from the ended connection reaches nothing of the new one.
TEST(TcpServerEvents, ANewConnectionInASlotStartsFreshAndOldPairsMissIt) {
    RunningServer::Options options;
    options.connectionLimit = 10;
    options.defaultTimeout = 30;
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    TcpServer& server = running.server();

    UniqueFd first = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const Event old = running.log().of(EventKind::Accept)[0];
    ASSERT_EQ(server.setUserValue(old.slot, old.socket, 77), 1);
    ASSERT_EQ(server.setConnectionTimeout(old.slot, old.socket, 500), 1);
    first.reset();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    EXPECT_EQ(running.log().of(EventKind::Close)[0].value, 77);

    // The free slots come back in release order: take the nine others first.
    std::vector<UniqueFd> others;
    for (int i = 0; i < 9; ++i) others.push_back(connectClient(running.port()));
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 10));
    UniqueFd second = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 11));
    const Event now = running.log().of(EventKind::Accept)[10];
    ASSERT_EQ(now.slot, old.slot);
    ASSERT_NE(now.socket, old.socket);

    EXPECT_EQ(server.getUserValue(now.slot, now.socket), 0);
    EXPECT_EQ(server.remainingTime(now.slot, now.socket), 30);
    EXPECT_EQ(server.setUserValue(now.slot, old.socket, 5), 0);
    EXPECT_EQ(server.setConnectionTimeout(now.slot, old.socket, 2), 0);
    EXPECT_EQ(server.touch(now.slot, old.socket), 0);
    EXPECT_EQ(server.getUserValue(now.slot, old.socket), 0);
    EXPECT_EQ(server.remainingTime(now.slot, old.socket), 0);
    EXPECT_EQ(server.lastActivityTime(now.slot, old.socket), 0);
    EXPECT_EQ(server.getUserValue(now.slot, now.socket), 0);
    EXPECT_EQ(server.remainingTime(now.slot, now.socket), 30);

    // What onReceive and onClose carry is the new connection's value.
    ASSERT_TRUE(writeAll(second.get(), "x"));
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, 1));
    EXPECT_EQ(running.log().of(EventKind::Receive)[0].userValue, 0);
}

}  // namespace
}  // namespace velmora::testing
