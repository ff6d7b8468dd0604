// A handler that blocks, or a connection that keeps its thread busy, holds
// up only its own connection: events its I/O thread took in the same batch
// go to the other I/O threads, and stuck threads leave their place to
// others.
//
// To put several events into one batch, every I/O thread is first parked in
// a handler; the clients then write, and one thread is let go: its next
// wait returns their events at once.
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>
#include <vector>

#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

constexpr int kIoThreads = 10;  // the engine's least number of I/O threads

// Connects one client; the slot its onAccept reported, or 0.
int connectAndWait(RunningServer& running, UniqueFd& fd) {
    const size_t before = running.log().of(EventKind::Accept).size();
    fd = connectClient(running.port());
    if (!fd.valid() || !running.log().waitFor(EventKind::Accept, before + 1)) return 0;
    return running.log().of(EventKind::Accept).back().slot;
}

// Parks every I/O thread in the handler of one of `parked`'s connections
// (their first byte is "G"), one at a time so each goes to a waiting thread.
bool parkEveryIoThread(RunningServer& running, std::vector<UniqueFd>& parked) {
    for (UniqueFd& fd : parked) {
        if (connectAndWait(running, fd) == 0) return false;
        const size_t before = running.log().of(EventKind::Receive).size();
        if (!writeAll(fd.get(), "G") || !running.log().waitFor(EventKind::Receive, before + 1)) return false;
    }
    return true;
}

// Echo clients: each keeps one byte in flight for `length`; the round
// trips they completed.
long echoRoundTrips(std::vector<UniqueFd>& clients, std::chrono::milliseconds length) {
    for (UniqueFd& fd : clients)
        if (!writeAll(fd.get(), "e")) return 0;
    long trips = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        for (UniqueFd& fd : clients) {
            if (readExactly(fd.get(), 1, seconds(5)) != "E") return trips;
            ++trips;
            if (!writeAll(fd.get(), "e")) return trips;
        }
    }
    for (UniqueFd& fd : clients) readExactly(fd.get(), 1, seconds(5));
    return trips;
}

// A handler that blocks outside the engine (a lock, a disk) holds up its
// own connection only: the events its thread took with it are handed on.
TEST(TcpServerHandoff, HandlerBlockedWithAFullBatchHoldsUpOnlyItsOwnConnection) {
    constexpr int kOthers = 60;
    std::counting_semaphore<1000> gate(0);
    std::atomic<bool> blocking{false};
    RunningServer::Options options;
    options.connectionLimit = 100;
    options.recordBytes = false;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int) {
        const Bytes first = server.readReceived(slot, socket, 1);
        if (first == "G") {
            gate.try_acquire_for(seconds(60));  // parked
        } else if (first == "B") {
            blocking = true;
            std::this_thread::sleep_for(seconds(2));  // a slow disk
        } else if (first == "O") {
            server.send(slot, socket, "o");
        }
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd blocker;
    ASSERT_GT(connectAndWait(running, blocker), 0);
    std::vector<UniqueFd> others(kOthers);
    for (UniqueFd& fd : others) ASSERT_GT(connectAndWait(running, fd), 0);
    std::vector<UniqueFd> parked(kIoThreads);
    ASSERT_TRUE(parkEveryIoThread(running, parked));

    // The first thread let go takes the blocker's event and the others'
    // in one batch, then blocks in the blocker's handler.
    ASSERT_TRUE(writeAll(blocker.get(), "B"));
    for (UniqueFd& fd : others) ASSERT_TRUE(writeAll(fd.get(), "O"));
    gate.release(1);
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!blocking && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(blocking.load());
    const auto released = std::chrono::steady_clock::now();
    gate.release(999);

    // Every other connection is answered long before the blocker returns.
    for (UniqueFd& fd : others) EXPECT_EQ(readExactly(fd.get(), 1, seconds(10)), "o");
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(1500));
}

// With a few handlers stuck for 500 ms at a time, the other connections
// keep their concurrency: the stuck threads' places go to the others.
TEST(TcpServerHandoff, StuckHandlersDoNotStarveTheOtherConnections) {
    constexpr int kStuck = 3;
    constexpr int kEchoes = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> stuckHandlers{0};  // 's' handlers entered so far
    RunningServer::Options options;
    options.connectionLimit = 50;
    options.recordBytes = false;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int) {
        const Bytes first = server.readReceived(slot, socket, 1);
        if (first == "s") {
            ++stuckHandlers;
            if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(500));
            server.send(slot, socket, "S");
        } else if (first == "e") {
            server.send(slot, socket, "E");
        }
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> stuck(kStuck);
    for (UniqueFd& fd : stuck) ASSERT_GT(connectAndWait(running, fd), 0);
    std::vector<UniqueFd> echoes(kEchoes);
    for (UniqueFd& fd : echoes) ASSERT_GT(connectAndWait(running, fd), 0);

    // The stuck connections keep a request in their handler all the time.
    std::vector<std::thread> stuckClients;
    for (UniqueFd& fd : stuck) {
        stuckClients.emplace_back([&stop, fd = fd.get()] {
            while (!stop && writeAll(fd, "s") && readExactly(fd, 1, seconds(5)) == "S") {
            }
        });
    }
    // Every stuck connection's first request is in its handler.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (stuckHandlers < kStuck && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(stuckHandlers.load(), kStuck);
    const long trips = echoRoundTrips(echoes, std::chrono::milliseconds(3000));
    stop = true;
    for (std::thread& t : stuckClients) t.join();
    // Unhindered this is tens of thousands; a starved server manages a few
    // hundred at best.
    EXPECT_GT(trips, 1000);
}

// A peer that keeps the receive buffer full holds its own I/O thread, but
// not the other events that thread took with it.
TEST(TcpServerHandoff, ConnectionKeepingTheBufferFullDoesNotHoldUpItsBatch) {
    constexpr int kFeedLimit = 20000;  // refills at most; the flood ends there
    std::counting_semaphore<1000> gate(0);
    std::atomic<int> feederFd{-1};
    std::atomic<bool> otherServed{false};
    std::atomic<int> fed{0};
    std::atomic<int> fedWhenOtherServed{-1};
    EventLog marks;
    const Bytes block(81920, 'f');

    RunningServer::Options options;
    options.connectionLimit = 20;
    options.recordBytes = false;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int bytes) {
        const Bytes first = server.readReceived(slot, socket, 1);
        if (first == "G") {
            gate.try_acquire_for(seconds(60));  // parked
        } else if (first == "O") {
            fedWhenOtherServed = fed.load();
            otherServed = true;
            marks.add({EventKind::Receive, slot, socket, bytes, 0, 0, {}});
        } else if (first == "f" && !otherServed && fed < kFeedLimit) {
            // Refill what was just read: the next read finds a full buffer.
            ++fed;
            writeAll(feederFd, block.substr(0, static_cast<size_t>(bytes)));
        }
    };
    // The client sockets outlive the server: a handler may still be
    // refilling through the feeder while the server stops.
    UniqueFd feeder, other;
    std::vector<UniqueFd> parked(kIoThreads);
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    EventLog& log = running.log();
    ASSERT_GT(connectAndWait(running, feeder), 0);
    ASSERT_GT(connectAndWait(running, other), 0);
    feederFd = feeder.get();
    ASSERT_TRUE(parkEveryIoThread(running, parked));

    const size_t receivedBefore = log.of(EventKind::Receive).size();
    ASSERT_TRUE(writeAll(feeder.get(), block + block));
    ASSERT_TRUE(writeAll(other.get(), "O"));
    gate.release(1);
    ASSERT_TRUE(log.waitFor(EventKind::Receive, receivedBefore + 1));
    gate.release(999);

    ASSERT_TRUE(marks.waitFor(EventKind::Receive, 1, seconds(60)));
    EXPECT_LT(fedWhenOtherServed.load(), kFeedLimit) << "served only after the flood ended";
}

}  // namespace
}  // namespace velmora::testing
