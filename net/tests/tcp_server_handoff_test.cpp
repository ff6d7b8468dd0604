// A handler that has to wait in a send holds up only its own connection:
// events its I/O thread took in the same batch go to the other I/O threads.
//
// To put two events into one batch, every I/O thread is first parked in a
// handler; the two clients then write, and one thread is let go: its next
// wait returns both events at once.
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

enum class Wait { SlowPeer, OtherSender };

struct Case {
    const char* what;
    Wait wait;
};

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

void checkOtherEventIsServed(const Case& c) {
    const Bytes big(48 * 1024 * 1024, 'b');
    std::counting_semaphore<1000> gate(0);
    EventLog sends;  // one entry per finished send of the waiting handler
    ConnectionId slow;  // the connection whose peer does not read yet
    std::mutex slowMutex;

    RunningServer::Options options;
    options.connectionLimit = 20;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int) {
        const Bytes first = server.readReceived(slot, socket, 1);
        if (first == "G") {
            gate.try_acquire_for(seconds(60));  // parked
        } else if (first == "W") {
            int result;
            if (c.wait == Wait::SlowPeer) {
                result = server.send(slot, socket, big);
            } else {
                ConnectionId target;
                {
                    std::lock_guard<std::mutex> hold(slowMutex);
                    target = slow;
                }
                result = server.send(target.slot, target.socket, "w");  // queued behind the big send
            }
            sends.add({EventKind::Receive, slot, socket, result, 0, 0, {}});
        }
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started()) << c.what;
    EventLog& log = running.log();

    auto connectOne = [&](UniqueFd& fd) {
        return connectAndWait(running, fd) > 0 ? log.of(EventKind::Accept).back() : Event{};
    };
    UniqueFd waiter, other, reader;
    const Event waiterAccept = connectOne(waiter);
    const Event otherAccept = connectOne(other);
    const Event readerAccept = connectOne(reader);
    ASSERT_GT(waiterAccept.slot, 0) << c.what;
    ASSERT_GT(otherAccept.slot, 0) << c.what;
    ASSERT_GT(readerAccept.slot, 0) << c.what;
    {
        std::lock_guard<std::mutex> hold(slowMutex);
        slow = {readerAccept.slot, readerAccept.socket};
    }

    // OtherSender: a big send on the reader's connection holds its send turn.
    std::thread bigSender;
    int bigResult = -1;
    // On an early failure the reader goes away, which ends the big send.
    struct JoinSender {
        std::thread& sender;
        UniqueFd& reader;
        ~JoinSender() {
            if (!sender.joinable()) return;
            reader.reset();
            sender.join();
        }
    } joinSender{bigSender, reader};
    if (c.wait == Wait::OtherSender) {
        bigSender = std::thread([&] { bigResult = running.server().send(slow.slot, slow.socket, big); });
        ASSERT_TRUE(readableWithin(reader.get(), seconds(10))) << c.what;
    }

    std::vector<UniqueFd> parked(kIoThreads);
    ASSERT_TRUE(parkEveryIoThread(running, parked)) << c.what;
    // Every I/O thread is parked; both events wait for the first one let go.
    const size_t receivedBefore = log.of(EventKind::Receive).size();
    ASSERT_TRUE(writeAll(waiter.get(), "W"));
    ASSERT_TRUE(writeAll(other.get(), "O"));
    gate.release(1);
    ASSERT_TRUE(log.waitFor(EventKind::Receive, receivedBefore + 1)) << c.what;
    gate.release(999);  // the other threads are free again

    ASSERT_TRUE(log.waitFor(EventKind::Receive, receivedBefore + 2, seconds(20))) << c.what;
    bool otherServed = false;
    for (const Event& e : log.of(EventKind::Receive))
        if (e.slot == otherAccept.slot && e.bytes == "O") otherServed = true;
    EXPECT_TRUE(otherServed) << c.what;
    EXPECT_TRUE(sends.snapshot().empty()) << c.what;  // the waiting send is still waiting

    // Let the slow side read; every send then completes.
    const int drained = c.wait == Wait::SlowPeer ? waiter.get() : reader.get();
    const size_t expected = big.size() + (c.wait == Wait::OtherSender ? 1 : 0);
    EXPECT_EQ(readExactly(drained, expected, seconds(60)).size(), expected) << c.what;
    if (bigSender.joinable()) bigSender.join();
    ASSERT_TRUE(sends.waitFor(EventKind::Receive, 1, seconds(60))) << c.what;
    EXPECT_EQ(sends.snapshot()[0].value, 1) << c.what;
    if (c.wait == Wait::OtherSender) {
        EXPECT_EQ(bigResult, 1) << c.what;
    }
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

TEST(TcpServerHandoff, WaitingSendDoesNotHoldUpEventsOfTheSameBatch) {
    const Case cases[] = {
        {"handler waits for its own slow peer", Wait::SlowPeer},
        {"handler waits behind another send of the same connection", Wait::OtherSender},
    };
    for (const Case& c : cases) checkOtherEventIsServed(c);
}

}  // namespace
}  // namespace velmora::testing
