// start and stop: defaults and clamps, address resolution, refusals,
// restarting a running number, and the staged stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tests/engine_fixture.h"
#include "platform/tcp_socket.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

// Each case runs one set of settings through clampStartSettings and compares every field except
// the address. Zero or negative entries take the defaults shown in the "all omitted" row. Values
// below a floor are raised: in "too few slots", 10 becomes 100 and 5 becomes 10. 250000 slots are
// cut to 100000.
TEST(StartSettingsClamp, DefaultsAndLimits) {
    // `what` names the case in every failed expectation, since all cases share one loop.
    struct Case {
        const char* what;
        StartSettings in;
        StartSettings out;
    };
    const Case cases[] = {
        {"all omitted", {"", 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"", 80, 100, 10, 10, 10, 0, 120, 1, 1000}},
        {"at the floors", {"", 1, 100, 10, 10, 10, 0, 1, 1, 1}, {"", 1, 100, 10, 10, 10, 0, 1, 1, 1}},
        {"just above", {"", 8080, 101, 11, 11, 11, 3, 7, 2, 5}, {"", 8080, 101, 11, 11, 11, 3, 7, 2, 5}},
        {"too few slots", {"", 0, 10, 0, 0, 5, 0, 0, 0, 0}, {"", 80, 100, 10, 10, 10, 0, 120, 1, 1000}},
        {"too many slots", {"", 0, 0, 0, 0, 250000, 0, 0, 0, 0}, {"", 80, 100, 10, 10, 100000, 0, 120, 1, 1000}},
        {"negatives", {"", -1, -5, -5, -5, -5, -9, -3, -2, -4}, {"", 80, 100, 10, 10, 10, 0, 120, 1, 1000}},
    };
    for (const Case& c : cases) {
        const StartSettings got = clampStartSettings(c.in);
        EXPECT_EQ(got.port, c.out.port) << c.what;
        EXPECT_EQ(got.acceptCount, c.out.acceptCount) << c.what;
        EXPECT_EQ(got.listenerCount, c.out.listenerCount) << c.what;
        EXPECT_EQ(got.ioThreadCount, c.out.ioThreadCount) << c.what;
        EXPECT_EQ(got.connectionLimit, c.out.connectionLimit) << c.what;
        EXPECT_EQ(got.eventTag, c.out.eventTag) << c.what;
        EXPECT_EQ(got.defaultTimeout, c.out.defaultTimeout) << c.what;
        EXPECT_EQ(got.defenceValue, c.out.defenceValue) << c.what;
        EXPECT_EQ(got.checkInterval, c.out.checkInterval) << c.what;
    }
    // The receive buffer size depends on the connection limit: 81920 bytes up to 10000 slots, 8192
    // from 10001 on.
    EXPECT_EQ(receiveBufferSizeFor(10000), 81920);
    EXPECT_EQ(receiveBufferSizeFor(10001), 8192);
}

// The callbacks do nothing, so start has every handler it needs; close is also passed as start's
// fourth handler.
struct NoHandlers {
    static void accept(int, int, int, int) {}
    static void close(int, int, int, int) {}
    static void receive(int, int, int, int, int) {}
};

// Server number 3 is started with zero, out-of-range and negative values after the port, to show
// that start keeps the clamped values.
TEST(TcpServerLifecycle, StartAppliesClampsAndResolvesTheAddress) {
    setUpEngine();
    TcpServer server;
    Text address;  // empty: every interface
    const int port = freePort();
    // The address is an in-out argument: start writes the resolved form back into it. The 5 and -4
    // after the port show up below as a limit of 10 and a tag of 0.
    ASSERT_EQ(server.start(3, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, NoHandlers::close,
                           address, port, 0, 0, 0, 5, -4, 0, 0, 0),
              1);
    EXPECT_EQ(address, "0.0.0.0");
    const StartSettings s = serverSettings(3);
    EXPECT_EQ(s.listenAddress, "0.0.0.0");
    EXPECT_EQ(s.port, port);
    EXPECT_EQ(s.connectionLimit, 10);
    EXPECT_EQ(s.eventTag, 0);
    EXPECT_EQ(s.defaultTimeout, 120);
    EXPECT_EQ(s.acceptCount, 100);
    // The listening socket is bound to exactly the port that was asked for.
    EXPECT_EQ(localPort(server.listeningSocket()), port);
    EXPECT_EQ(serverStatus(3).running, 1);
    EXPECT_TRUE(connectClient(port).valid());
    // A successful stop returns 1, clears the running flag and records a nonzero stop time.
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(serverStatus(3).running, 0);
    EXPECT_GT(serverStatus(3).stopTime, 0);

    // The same object and number start again once stopped, and a host name is written back as its
    // dotted address.
    Text named = "localhost";
    ASSERT_EQ(server.start(3, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, NoHandlers::close,
                           named, freePort()),
              1);
    EXPECT_EQ(named, "127.0.0.1");
    EXPECT_EQ(server.stop(), 1);
}

// Each refused start returns 0: a null accept handler, a null fourth handler, and server numbers 0
// and 1001.
TEST(TcpServerLifecycle, RefusedStarts) {
    setUpEngine();
    TcpServer server;
    Text address = "127.0.0.1";
    const int port = freePort();
    EXPECT_EQ(server.start(2, nullptr, NoHandlers::close, NoHandlers::receive, NoHandlers::close, address, port), 0);
    EXPECT_EQ(server.start(2, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, nullptr, address, port), 0);
    EXPECT_EQ(server.start(0, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, NoHandlers::close, address, port), 0);
    EXPECT_EQ(server.start(1001, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, NoHandlers::close, address, port), 0);

    // A port that is taken cannot be bound: start fails and nothing runs.
    UniqueFd holder = createListeningSocket("127.0.0.1", port);
    // While this socket holds the port, bind fails for the server.
    ASSERT_TRUE(holder.valid());
    EXPECT_EQ(server.start(2, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, NoHandlers::close, address, port), 0);
    EXPECT_EQ(serverStatus(2).running, 0);
    // stop returns 0 because the failed start left nothing running.
    EXPECT_EQ(server.stop(), 0);
}

// The number is given to the constructor, so stop has a record to check even before any start;
// there is nothing running, so it returns 0.
TEST(TcpServerLifecycle, StopOnlyStopsARunningRecord) {
    setUpEngine();
    TcpServer server(4);
    EXPECT_EQ(server.stop(), 0);  // never started
    Text address = "127.0.0.1";
    std::atomic<int> pumped{0};
    // The pump is called during stop so the caller's events keep being processed; the count checks
    // how often this happens.
    server.setEventPump([&] { ++pumped; });
    ASSERT_EQ(server.start(4, NoHandlers::accept, NoHandlers::close, NoHandlers::receive, NoHandlers::close,
                           address, freePort()),
              1);
    // Only stop ends a run: marking a running record stopped is refused, so
    // the record stays stoppable and is never restarted under its threads.
    EXPECT_FALSE(markServerStopped(4));
    EXPECT_EQ(serverStatus(4).running, 1);
    EXPECT_GT(server.listeningSocket(), 0);
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(pumped.load(), 7);  // after each phase from closing the queues to freeing the buffers
    EXPECT_EQ(server.listeningSocket(), 0);  // closed, and its number may belong to anyone now
    // A second stop finds nothing running: it returns 0 and leaves the stop time as it was.
    const std::time_t stoppedAt = serverStatus(4).stopTime;
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(serverStatus(4).stopTime, stoppedAt);

    // Once stopped, the record may be marked stopped. Number 0 is refused, and 1001 never reports
    // running.
    EXPECT_TRUE(markServerStopped(4));
    EXPECT_FALSE(markServerStopped(0));
    EXPECT_EQ(serverStatus(1001).running, 0);
}

// A handler still running when stop waits for the I/O threads may itself
// wait for the window (which runs stop): stop keeps pumping its events.
TEST(TcpServerLifecycle, StopPumpsEventsWhileAHandlerStillRuns) {
    // The handler returns early only after 8 pumps during stop. A stop that pumped once per phase
    // would reach 7 and then wait on the handler, which would time out after 20 s with
    // handlerSawPump still false.
    setUpEngine();
    TcpServer server(6);
    std::atomic<bool> stopping{false};
    std::atomic<int> pumpedWhileStopping{0};
    std::atomic<bool> handlerSawPump{false};
    EventLog log;
    server.setEventPump([&] {
        if (stopping) ++pumpedWhileStopping;
    });
    auto onReceive = [&](int slot, int socket, int bytes, int, int eventTag) {
        log.add({EventKind::Receive, slot, socket, bytes, 0, eventTag, {}});
        // Waits for the window to process its events (bounded).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pumpedWhileStopping >= 8) {
                handlerSawPump = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    Text address = "127.0.0.1";
    const int port = freePort();
    ASSERT_EQ(server.start(6, NoHandlers::accept, NoHandlers::close, onReceive, NoHandlers::close, address, port),
              1);
    UniqueFd client = connectClient(port);
    ASSERT_TRUE(writeAll(client.get(), "x"));
    ASSERT_TRUE(log.waitFor(EventKind::Receive, 1));
    // Set only after the receive is logged, so only pumps made by stop count toward the 8.
    stopping = true;
    EXPECT_EQ(server.stop(), 1);
    EXPECT_TRUE(handlerSawPump.load());
}

// Another TcpServer object starting number 5 must first stop the running one. Its client then sees
// end of file, its port refuses connections, and the record takes the new settings.
TEST(TcpServerLifecycle, StartOnRunningNumberStopsItFirst) {
    RunningServer::Options options;
    options.serverNumber = 5;
    RunningServer running(options);
    ASSERT_TRUE(running.started());
    const int oldPort = running.port();
    UniqueFd oldClient = connectClient(oldPort);
    ASSERT_TRUE(running.log().waitFor(EventKind::Accept, 1));

    // Another object starts the same number with new settings.
    TcpServer other;
    Text address = "127.0.0.1";
    const int newPort = freePort();
    EventLog log;
    auto onAccept = [&](int slot, int socket, int, int eventTag) {
        log.add({EventKind::Accept, slot, socket, 0, 0, eventTag, {}});
    };
    // The fourth value after the port, 30, is the connection limit, as serverSettings shows below.
    ASSERT_EQ(other.start(5, onAccept, NoHandlers::close, NoHandlers::receive, NoHandlers::close, address,
                          newPort, 0, 0, 0, 30),
              1);
    EXPECT_TRUE(waitForEof(oldClient.get()));
    EXPECT_FALSE(connectClient(oldPort).valid());
    EXPECT_EQ(serverSettings(5).connectionLimit, 30);
    UniqueFd newClient = connectClient(newPort);
    EXPECT_TRUE(newClient.valid());
    EXPECT_TRUE(log.waitFor(EventKind::Accept, 1));
    EXPECT_EQ(log.of(EventKind::Accept)[0].slot, 1);  // a fresh slot table
    EXPECT_EQ(other.stop(), 1);
}

}  // namespace
}  // namespace velmora::testing
