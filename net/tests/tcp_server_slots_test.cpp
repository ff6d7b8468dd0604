// Slot hand-out: ascending after a start, then in release order. With every
// slot taken a waiting client gets the slot of the connection that waited
// longest between requests, else of the one reading a request longest;
// while every connection responds or has output queued, it waits until one
// is released.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/engine_probe.h"
#include "net/tests/engine_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

// Connects one client and returns the slot its onAccept reported.
int connectAndGetSlot(RunningServer& running, std::vector<UniqueFd>& clients) {
    const size_t before = running.log().of(EventKind::Accept).size();
    clients.push_back(connectClient(running.port()));
    if (!clients.back().valid() || !running.log().waitFor(EventKind::Accept, before + 1)) return -1;
    return running.log().of(EventKind::Accept).back().slot;
}

TEST(TcpServerSlots, AscendingAfterStartThenInReleaseOrder) {
    RunningServer running;  // 10 slots
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int expected = 1; expected <= 5; ++expected)
        ASSERT_EQ(connectAndGetSlot(running, clients), expected);

    clients[2].reset();  // the connection in slot 3 ends
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    EXPECT_EQ(running.log().of(EventKind::Close)[0].slot, 3);

    // Slot 3 comes back only after the slots never used so far.
    for (int expected = 6; expected <= 10; ++expected)
        EXPECT_EQ(connectAndGetSlot(running, clients), expected);
    EXPECT_EQ(connectAndGetSlot(running, clients), 3);
}

TEST(TcpServerSlots, ClientWaitsWithoutSlotWhileEveryConnectionResponds) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 10; ++i) ASSERT_GT(connectAndGetSlot(running, clients), 0);
    for (const Event& e : running.log().of(EventKind::Accept))
        ASSERT_EQ(running.server().setConnectionPhase(e.slot, e.socket, ConnectionPhase::Responding), 1);

    // The system accepts the eleventh client, but it gets no slot, no
    // onAccept and none of its bytes are read.
    UniqueFd waiting = connectClient(running.port());
    ASSERT_TRUE(waiting.valid());
    ASSERT_TRUE(writeAll(waiting.get(), "early"));
    EXPECT_FALSE(running.log().waitFor(EventKind::Accept, 11, milliseconds(300)));
    EXPECT_TRUE(running.log().of(EventKind::Receive).empty());
    EXPECT_TRUE(running.log().of(EventKind::Close).empty());

    // Slot 7 is released. (Its client leaving alone would not do: a peer
    // that ends its side while it is answered still gets its answer.)
    const Event seventh = running.log().of(EventKind::Accept)[6];
    ASSERT_EQ(running.server().closeConnection(seventh.slot, seventh.socket), 1);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 11));
    EXPECT_EQ(running.log().of(EventKind::Accept).back().slot, 7);
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, 1));
    const Event received = running.log().of(EventKind::Receive)[0];
    EXPECT_EQ(received.slot, 7);
    EXPECT_EQ(received.bytes, "early");
}

// Phases of ten connections filling every slot, in the order they entered
// them; "queued" is Waiting with output the peer has not read.
enum class Entered { Responding, Waiting, Reading, Queued };

struct PressureCase {
    const char* what;
    std::vector<Entered> setups;  // slot i+1 enters setups[i], in this order
    int victim;                 // the slot closed for the new client
};

TEST(TcpServerSlots, UnderPressureTheLongestWaitingConnectionMakesRoom) {
    using S = Entered;
    const PressureCase cases[] = {
        {"the Waiting one that entered first, before any reading one",
         {S::Reading, S::Responding, S::Queued, S::Waiting, S::Waiting, S::Reading, S::Responding,
          S::Waiting, S::Responding, S::Responding},
         4},
        {"no Waiting one: the reading one that entered first",
         {S::Queued, S::Responding, S::Responding, S::Responding, S::Responding, S::Responding,
          S::Reading, S::Reading, S::Queued, S::Responding},
         7},
    };
    for (const PressureCase& c : cases) {
        RunningServer running;  // 10 slots
        ASSERT_TRUE(running.started()) << c.what;
        std::vector<UniqueFd> clients;
        for (int i = 0; i < 10; ++i) {
            const size_t before = running.log().of(EventKind::Accept).size();
            clients.push_back(connectClient(running.port(), 4096));
            ASSERT_TRUE(running.log().waitFor(EventKind::Accept, before + 1)) << c.what;
        }
        // Every connection responds first; then each enters its phase in turn.
        const std::vector<Event> accepts = running.log().of(EventKind::Accept);
        TcpServer& server = running.server();
        for (const Event& e : accepts) server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Responding);
        for (const Event& e : accepts) {
            std::this_thread::sleep_for(milliseconds(2));
            switch (c.setups[static_cast<size_t>(e.slot - 1)]) {
                case Entered::Responding: break;
                case Entered::Waiting: server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Waiting); break;
                case Entered::Reading:
                    server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::ReadingRequest);
                    break;
                case Entered::Queued:
                    server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Waiting);
                    ASSERT_FALSE(sendUntilQueued(server, e.slot, e.socket).empty()) << c.what;
                    break;
            }
        }

        const auto started = std::chrono::steady_clock::now();
        UniqueFd fresh = connectClient(running.port());
        ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 11, std::chrono::seconds(2))) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what;
        ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1)) << c.what;
        const std::vector<Event> closes = running.log().of(EventKind::Close);
        ASSERT_EQ(closes.size(), 1u) << c.what;
        EXPECT_EQ(closes[0].slot, c.victim) << c.what;
        EXPECT_EQ(running.log().of(EventKind::Accept).back().slot, c.victim) << c.what;
        EXPECT_TRUE(waitForEof(clients[static_cast<size_t>(c.victim - 1)].get(), std::chrono::seconds(5)))
            << c.what;
    }
}

// A connection whose request has arrived but is not read yet is in the
// middle of something, though it entered Waiting first: room is made by
// closing one that really waits. Every I/O thread is held in a handler, so
// the request stays unread until the newcomer's room has been chosen.
TEST(TcpServerSlots, UnderPressureAConnectionWithAnUnreadRequestIsSpared) {
    constexpr int kSlots = 24;  // more than the I/O threads, plus two
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;  // guarded by mutex
    RunningServer::Options options;
    options.connectionLimit = kSlots;
    // A request arrived: the connection responds, and its thread is held.
    options.onReceiveExtra = [&](TcpServer& server, int slot, int socket, int) {
        server.setConnectionPhase(slot, socket, ConnectionPhase::Responding);
        std::unique_lock<std::mutex> hold(mutex);
        released.wait(hold, [&] { return release; });
    };
    auto releaseThreads = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        release = true;
        released.notify_all();
    };
    RunningServer running(options);
    // Released before the server stops, whatever fails first.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } releaseAtEnd{releaseThreads};
    ASSERT_TRUE(running.started());

    std::vector<UniqueFd> clients;
    for (int i = 0; i < kSlots; ++i) ASSERT_EQ(connectAndGetSlot(running, clients), i + 1);
    const std::vector<Event> accepts = running.log().of(EventKind::Accept);
    TcpServer& server = running.server();
    for (const Event& e : accepts) server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Responding);

    // Clients send a request one by one, each holding the thread that reads
    // it, until a request is left unread: every I/O thread is held.
    int unread = -1;
    for (int i = 0; i < kSlots - 1 && unread < 0; ++i) {
        const Event& e = accepts[static_cast<size_t>(i)];
        server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Waiting);
        ASSERT_TRUE(writeAll(clients[static_cast<size_t>(i)].get(), "request"));
        if (!running.log().waitFor(EventKind::Receive, static_cast<size_t>(i + 1), milliseconds(1000))) unread = i;
    }
    ASSERT_GE(unread, 0) << "the I/O threads were never all held";
    const Event spared = accepts[static_cast<size_t>(unread)];
    const Event waiting = accepts[static_cast<size_t>(unread + 1)];
    server.setConnectionPhase(waiting.slot, waiting.socket, ConnectionPhase::Waiting);

    // The newcomer's room is chosen at once, on the listener; a connection
    // chosen takes no phase any more.
    UniqueFd newcomer = connectClient(running.port());
    ASSERT_TRUE(newcomer.valid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto chosen = [&](const Event& e) {
        return server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Waiting) == 0;
    };
    while (!chosen(spared) && !chosen(waiting) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(chosen(spared)) << "the connection with a request waiting was closed";
    EXPECT_TRUE(chosen(waiting));

    releaseThreads();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));
    EXPECT_EQ(running.log().of(EventKind::Close)[0].slot, waiting.slot);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, kSlots + 1));
    EXPECT_EQ(running.log().of(EventKind::Accept).back().slot, waiting.slot);
    ASSERT_TRUE(running.log().waitFor(EventKind::Receive, static_cast<size_t>(unread + 1)));
    EXPECT_EQ(running.log().of(EventKind::Receive).back().slot, spared.slot);
}

// Serials start over after 2^31-1: the connections on either side of the
// end get positive handles of their own, and each operation by pair
// reaches its connection.
TEST(TcpServerSlots, HandlesStartOverAfterTheLastSerial) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    TcpServer& server = running.server();
    ASSERT_TRUE(setLastSerial(server.serverNumber(), 0x7ffffffd));
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 4; ++i) ASSERT_GT(connectAndGetSlot(running, clients), 0);
    const std::vector<Event> accepts = running.log().of(EventKind::Accept);
    std::vector<int> handles;
    for (const Event& e : accepts) handles.push_back(e.socket);
    EXPECT_EQ(handles, (std::vector<int>{0x7ffffffe, 0x7fffffff, 1, 2}));
    for (size_t i = 0; i < accepts.size(); ++i) {
        SCOPED_TRACE(accepts[i].socket);
        const Event& e = accepts[i];
        EXPECT_EQ(server.setConnectionPhase(e.slot, e.socket, ConnectionPhase::Responding), 1);
        EXPECT_EQ(server.send(e.slot, e.socket, "answer"), 1);
        EXPECT_EQ(readExactly(clients[i].get(), 6), "answer");
        EXPECT_EQ(server.closeConnection(e.slot, e.socket), 1);
        EXPECT_TRUE(waitForEof(clients[i].get()));
    }
}

// A peer that only connects and waits is idle like any other: no grace
// keeps it in its slot while a newcomer waits. Nine connections respond;
// the tenth has just connected and sends nothing; a newcomer right after it
// takes its slot at once (a second's grace would hold the newcomer back a
// whole second; the bound is far above the few milliseconds it takes).
TEST(TcpServerSlots, AConnectionThatOnlyWaitsIsNotSparedForANewcomer) {
    RunningServer running;  // 10 slots
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 9; ++i) ASSERT_GT(connectAndGetSlot(running, clients), 0);
    for (const Event& e : running.log().of(EventKind::Accept))
        ASSERT_EQ(running.server().setConnectionPhase(e.slot, e.socket, ConnectionPhase::Responding), 1);
    const auto silentArrived = std::chrono::steady_clock::now();
    const int silentSlot = connectAndGetSlot(running, clients);
    ASSERT_EQ(silentSlot, 10);

    UniqueFd newcomer = connectClient(running.port());
    ASSERT_TRUE(writeAll(newcomer.get(), "request"));
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 11));
    EXPECT_LT(std::chrono::steady_clock::now() - silentArrived, milliseconds(900));
    const std::vector<Event> closes = running.log().of(EventKind::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].slot, silentSlot);
    EXPECT_EQ(running.log().of(EventKind::Accept).back().slot, silentSlot);
    EXPECT_TRUE(waitForEof(clients.back().get()));
}

TEST(TcpServerSlots, StaleConnectionIdDoesNotReachNewerConnection) {
    RunningServer running;
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    ASSERT_EQ(connectAndGetSlot(running, clients), 1);
    const Event old = running.log().of(EventKind::Accept)[0];
    clients[0].reset();
    ASSERT_TRUE(running.log().waitFor(EventKind::Close, 1));

    // The next connection is likely to get the same descriptor number.
    ASSERT_EQ(connectAndGetSlot(running, clients), 2);
    const Event fresh = running.log().of(EventKind::Accept)[1];

    EXPECT_EQ(running.server().send(old.slot, old.socket, "stale"), 0);
    EXPECT_EQ(running.server().closeConnection(old.slot, old.socket), 0);  // slot 1 holds nothing now
    EXPECT_FALSE(readableWithin(clients[1].get(), milliseconds(100)));
    EXPECT_EQ(running.server().send(fresh.slot, fresh.socket, "fresh"), 1);
    EXPECT_EQ(readExactly(clients[1].get(), 5), "fresh");
}

// One slot serves more than 2,048 connections in a row (the others stay
// taken). Every pair it handed out is its own, and none of the earlier
// pairs reaches the connection that holds the slot now: not a send, not a
// phase, not a close.
TEST(TcpServerSlots, PairsOfEndedConnectionsNeverReachALaterOneOfTheSlot) {
    RunningServer running;  // 10 slots
    ASSERT_TRUE(running.started());
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 10; ++i) ASSERT_GT(connectAndGetSlot(running, clients), 0);
    UniqueFd current = std::move(clients[4]);
    std::vector<Event> earlier{running.log().of(EventKind::Accept)[4]};
    constexpr int kCycles = 2100;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < kCycles; ++round) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << round << " cycles";
        ::shutdown(current.get(), SHUT_RDWR);
        current.reset();
        ASSERT_TRUE(running.log().waitFor(EventKind::Close, static_cast<size_t>(round + 1)));
        const size_t accepts = running.log().of(EventKind::Accept).size();
        current = connectClient(running.port());
        ASSERT_TRUE(current.valid());
        ASSERT_TRUE(running.log().waitFor(EventKind::Accept, accepts + 1));
        const Event e = running.log().of(EventKind::Accept).back();
        ASSERT_EQ(e.slot, 5);
        earlier.push_back(e);
    }
    const Event fresh = earlier.back();
    earlier.pop_back();
    std::set<int> sockets;
    for (const Event& e : earlier) sockets.insert(e.socket);
    sockets.insert(fresh.socket);
    EXPECT_EQ(sockets.size(), earlier.size() + 1) << "a pair came back";

    TcpServer& server = running.server();
    int reached = 0;
    for (const Event& stale : earlier) {
        reached += server.send(stale.slot, stale.socket, "stale");
        reached += server.sendShared(stale.slot, stale.socket, std::make_shared<const std::string>("stale"), 0, 5);
        reached += server.setConnectionPhase(stale.slot, stale.socket, ConnectionPhase::Responding);
        reached += server.closeConnection(stale.slot, stale.socket);
    }
    EXPECT_EQ(reached, 0);
    EXPECT_FALSE(readableWithin(current.get(), milliseconds(200)));
    EXPECT_EQ(server.send(fresh.slot, fresh.socket, "fresh"), 1);
    EXPECT_EQ(readExactly(current.get(), 5), "fresh");
}

}  // namespace
}  // namespace velmora::testing
