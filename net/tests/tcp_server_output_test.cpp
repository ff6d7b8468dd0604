// Output that the peer does not take at once: it waits in the connection's
// own queue, written on writability, so a peer that does not read holds up
// only itself, and its queue bound closes it; onDrain lets a sender of many
// pieces continue; every byte written counts as activity.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

Bytes piece(size_t size, int number) {
    Bytes out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + (i / 13 + static_cast<size_t>(number)) % 26);
    return out;
}

TEST(TcpServerOutput, NonReadingPeersHoldUpNoOneAndTheirQueueBoundClosesThem) {
    constexpr int kAttackers = 10;
    const Bytes answer(256 * 1024, 'a');
    std::atomic<int> refused{0};
    RunningServer::Options options;
    options.connectionLimit = 20;
    options.recordBytes = false;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int bytes) {
        const Bytes got = server.readReceived(slot, socket, bytes);
        for (char c : got) {
            if (c == 'e') {
                server.send(slot, socket, "E");
            } else if (c == 'p' && server.send(slot, socket, answer) == 0) {
                ++refused;
                return;
            }
        }
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started());

    // Each attacker pipelines 100 requests of 256 KiB answers and never reads.
    std::vector<UniqueFd> attackers;
    for (int i = 0; i < kAttackers; ++i) {
        attackers.push_back(connectClient(running.port(), 4096));
        ASSERT_TRUE(attackers.back().valid());
        ASSERT_TRUE(writeAll(attackers.back().get(), std::string(100, 'p')));
    }
    // Every attacker passes its bound and is closed; no thread waited on one.
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, kAttackers, seconds(20)));
    EXPECT_EQ(refused.load(), kAttackers);
    for (UniqueFd& fd : attackers) EXPECT_TRUE(waitForEof(fd.get(), seconds(20)));

    // Meanwhile, and afterwards, a fresh client is answered at once.
    const auto started = Clock::now();
    UniqueFd fresh = connectClient(running.port());
    ASSERT_TRUE(writeAll(fresh.get(), "e"));
    EXPECT_EQ(readExactly(fresh.get(), 1, seconds(2)), "E");
    EXPECT_LT(Clock::now() - started, seconds(2));
}

// More non-reading peers than I/O threads, each with output waiting in its
// queue (below the bound): a fresh client is still answered at once, and
// none of them is closed for it.
TEST(TcpServerOutput, FreshClientIsAnsweredWhileNonReadingPeersAreQueued) {
    constexpr int kAttackers = 20;
    const Bytes answer(64 * 1024, 'a');
    std::mutex mutex;
    std::set<int> queuedSlots;  // guarded by mutex; attackers whose output had to queue
    RunningServer::Options options;
    options.connectionLimit = 100;
    options.recordBytes = false;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int bytes) {
        const Bytes got = server.readReceived(slot, socket, bytes);
        if (got == "e") server.send(slot, socket, "E");
        if (got != "p") return;
        // The kernel takes megabytes before anything waits in the queue:
        // answer until some output queues (one answer at most).
        for (int i = 0; i < 400 && server.queuedOutput(slot) == 0; ++i) {
            if (server.send(slot, socket, answer) != 1) return;
        }
        std::lock_guard<std::mutex> hold(mutex);
        if (server.queuedOutput(slot) > 0) queuedSlots.insert(slot);
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started());

    std::vector<UniqueFd> attackers;
    for (int i = 0; i < kAttackers; ++i) {
        attackers.push_back(connectClient(running.port(), 4096));
        ASSERT_TRUE(attackers.back().valid());
        ASSERT_TRUE(writeAll(attackers.back().get(), "p"));
    }
    std::set<int> attackerSlots;
    const auto deadline = Clock::now() + seconds(20);
    while (attackerSlots.size() < kAttackers && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
        std::lock_guard<std::mutex> hold(mutex);
        attackerSlots = queuedSlots;
    }
    ASSERT_EQ(attackerSlots.size(), static_cast<size_t>(kAttackers)) << "not every attacker has output queued";

    for (int round = 0; round < 3; ++round) {
        UniqueFd fresh = connectClient(running.port());
        ASSERT_TRUE(writeAll(fresh.get(), "e"));
        EXPECT_EQ(readExactly(fresh.get(), 1, seconds(2)), "E") << round;
    }
    // Only fresh clients may have been closed; every attacker is still
    // there with its output queued.
    for (const Event& close : running.log().of(EventKind::Close))
        EXPECT_EQ(attackerSlots.count(close.slot), 0u) << "the attacker in slot " << close.slot << " was closed";
    for (int slot : attackerSlots) EXPECT_GT(running.server().queuedOutput(slot), 0) << "slot " << slot;
}

TEST(TcpServerOutput, DrainContinuesASenderOfManyPiecesInOrderWithoutOverlappingReceives) {
    // How much a socket takes before a send queues depends on the kernel's
    // buffer tuning (up to several MiB on loopback), so the sender goes on
    // until a send queues, and then sends this many more, each only from a
    // drain event.
    constexpr int kPiecesAfterTheFirstQueue = 12;
    constexpr int kMostPieces = 200;  // 60 MiB: no socket takes that much
    constexpr size_t kPieceSize = 300 * 1024;
    std::mutex mutex;
    std::condition_variable decided;
    int nextPiece = 0;  // guarded by mutex
    int lastPiece = -1; // guarded by mutex; set when the first send queued
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> receives{0};
    std::atomic<int> sentByDrains{0};
    std::atomic<bool> runaway{false};

    auto pump = [&](TcpServer& server, int slot, int socket, bool fromDrain) {
        for (;;) {
            int number;
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (lastPiece >= 0 && nextPiece > lastPiece) return;
                if (nextPiece >= kMostPieces) {
                    runaway = true;
                    lastPiece = nextPiece - 1;
                    decided.notify_all();
                    return;
                }
                number = nextPiece++;
            }
            ASSERT_EQ(server.send(slot, socket, piece(kPieceSize, number)), 1);
            if (fromDrain) ++sentByDrains;
            if (server.queuedOutput(slot) > 0) {
                std::lock_guard<std::mutex> hold(mutex);
                if (lastPiece < 0) {
                    lastPiece = number + kPiecesAfterTheFirstQueue;
                    decided.notify_all();
                }
                return;
            }
        }
    };
    auto enter = [&] {
        if (inside.fetch_add(1) != 0) ++overlaps;
    };
    RunningServer::Options options;
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int bytes) {
        enter();
        ++receives;
        if (server.readReceived(slot, socket, bytes).front() == 'g') pump(server, slot, socket, false);
        std::this_thread::sleep_for(milliseconds(1));  // widens a window for an overlapping drain
        --inside;
    };
    options.onDrainExtra = [&](TcpServer& server, int slot, int socket) {
        enter();
        pump(server, slot, socket, true);
        std::this_thread::sleep_for(milliseconds(1));
        --inside;
    };
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd client = connectClient(running.port(), 8192);
    ASSERT_TRUE(writeAll(client.get(), "g"));
    int last;
    {
        // Nothing is read until a send has queued.
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(decided.wait_for(hold, seconds(20), [&] { return lastPiece >= 0; }));
        last = lastPiece;
    }
    ASSERT_FALSE(runaway.load()) << "no send queued";

    // Read slowly, sending bytes meanwhile so receives meet the drains.
    Bytes expected;
    for (int i = 0; i <= last; ++i) expected += piece(kPieceSize, i);
    std::string got;
    const auto deadline = Clock::now() + seconds(60);
    while (got.size() < expected.size() && Clock::now() < deadline) {
        got += readExactly(client.get(), std::min<size_t>(64 * 1024, expected.size() - got.size()), seconds(10));
        writeAll(client.get(), "x");
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_GE(running.log().of(EventKind::Drain).size(), 1u);
    EXPECT_EQ(sentByDrains.load(), kPiecesAfterTheFirstQueue);
    EXPECT_GT(receives.load(), 1);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(TcpServerOutput, WrittenBytesCountAsActivityForTheSweep) {
    RunningServer::Options options;
    options.defaultTimeout = 2;
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    UniqueFd idle = connectClient(running.port());
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));
    const int idleSlot = running.log().of(EventKind::Accept)[0].slot;
    UniqueFd reader = connectClient(running.port(), 4096);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 2));
    const Event download = running.log().of(EventKind::Accept)[1];
    ASSERT_FALSE(sendUntilQueued(running.server(), download.slot, download.socket).empty());

    // A slow but live download: far longer than the 2-second time-out, and
    // the client sends nothing, so only the bytes leaving count.
    size_t total = 0;
    const auto end = Clock::now() + milliseconds(6500);
    while (Clock::now() < end) {
        const std::string got = readExactly(reader.get(), 16 * 1024, seconds(2));
        ASSERT_FALSE(got.empty()) << "the download was cut off after " << total << " bytes";
        total += got.size();
        std::this_thread::sleep_for(milliseconds(100));
    }
    // The sweep ran meanwhile: it closed the idle one, not the download.
    const std::vector<Event> closes = running.log().of(EventKind::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].slot, idleSlot);
}

// A client that sends its request and then ends its side (shutdown for
// writing: HTTP/1.0-style tools, health checkers) still reads: the answer
// leaves whole before the connection is released, whether it was queued
// when the end arrived or its owner was still responding.
TEST(TcpServerOutput, AHalfClosedPeerReceivesItsWholeAnswer) {
    for (const bool responding : {false, true}) {
        SCOPED_TRACE(responding ? "still responding, nothing queued" : "answer queued");
        std::mutex mutex;
        std::condition_variable answered;
        Bytes sent;        // guarded by mutex
        bool got = false;  // guarded by mutex
        int socketSeen = 0;
        RunningServer::Options options;
        options.recordBytes = false;
        options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int) {
            Bytes out;
            if (responding) {
                server.setConnectionPhase(slot, socket, ConnectionPhase::Responding);
            } else {
                out = sendUntilQueued(server, slot, socket, 512 * 1024, piece);
            }
            std::lock_guard<std::mutex> hold(mutex);
            sent = std::move(out);
            socketSeen = socket;
            got = true;
            answered.notify_all();
        };
        RunningServer running(options);
        ASSERT_TRUE(running.started());
        UniqueFd client = connectClient(running.port(), 4096);
        ASSERT_TRUE(writeAll(client.get(), "request"));
        {
            std::unique_lock<std::mutex> hold(mutex);
            ASSERT_TRUE(answered.wait_for(hold, seconds(10), [&] { return got; }));
        }
        ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        if (responding) {
            // The owner sees the end while the answer is still being made;
            // it comes later from another thread.
            EXPECT_FALSE(readableWithin(client.get(), milliseconds(200)));
            const Bytes late = piece(300 * 1024, 3);
            std::thread other([&] {
                running.server().send(1, socketSeen, late);
                running.server().setConnectionPhase(1, socketSeen, ConnectionPhase::Waiting);
            });
            other.join();
            std::lock_guard<std::mutex> hold(mutex);
            sent = late;
        } else {
            ASSERT_FALSE(sent.empty());
        }
        const std::string received = readExactly(client.get(), sent.size(), seconds(20));
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent);
        EXPECT_TRUE(waitForEof(client.get()));
        EXPECT_TRUE(running.log().waitFor(EventKind::Close, 1));
    }
}

}  // namespace
}  // namespace velmora::testing
