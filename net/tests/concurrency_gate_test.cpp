// The gate that lets only a few I/O threads serve at once: the limit holds
// under contention, stop wakes every parked thread, a blocked holder lends
// its token, and holders stuck where the gate cannot see let one more in.
#include "net/concurrency_gate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/tests/thread_state.h"

namespace velmora {
namespace {

using testing::holdsAWhile;
using testing::threadState;

TEST(ConcurrencyGate, NeverLetsMoreThanTheLimitServe) {
    for (int limit : {1, 2, 3}) {
        ConcurrencyGate gate;
        gate.open(limit);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    ASSERT_TRUE(gate.enter());
                    const int now = inside.fetch_add(1) + 1;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    inside.fetch_sub(1);
                    gate.leave();
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_LE(most.load(), limit) << "limit " << limit;
        EXPECT_EQ(gate.running(), 0) << "limit " << limit;
    }
}

TEST(ConcurrencyGate, OpenClampsTheLimitAndCloseWakesParkedThreads) {
    constexpr int kParked = 4;
    ConcurrencyGate gate;
    gate.open(0);
    EXPECT_EQ(gate.limit(), 1);
    ASSERT_TRUE(gate.enter());
    std::vector<std::thread> parked;
    std::atomic<pid_t> ids[kParked] = {};
    std::atomic<int> refused{0};
    for (int t = 0; t < kParked; ++t)
        parked.emplace_back([&, t] {
            ids[t] = ::gettid();
            if (!gate.enter()) refused.fetch_add(1);
        });
    // close() must wake threads that already sleep in enter(), not find
    // them on their way in.
    const bool allAsleep = holdsAWhile([&] {
        for (const auto& id : ids)
            if (id == 0 || threadState(id) != 'S') return false;
        return true;
    });
    EXPECT_TRUE(allAsleep) << "the threads never parked";
    gate.close();
    const bool allRefused = holdsAWhile([&] { return refused.load() == kParked; });
    EXPECT_TRUE(allRefused) << "close() left " << kParked - refused.load() << " parked threads asleep";
    if (!allRefused)
        for (int t = 0; t < kParked; ++t) gate.leave();  // wakes them, so they can be joined
    for (auto& t : parked) t.join();
    EXPECT_FALSE(gate.enter());

    gate.open(2);  // a new run starts with every token free
    EXPECT_EQ(gate.running(), 0);
    EXPECT_TRUE(gate.enter());
    EXPECT_TRUE(gate.enter());
}

// A holder that blocks lends its token; when it takes one back over the
// limit, the next yield of a holder parks it until a token is free.
TEST(ConcurrencyGate, LentTokenLetsAParkedThreadInAndYieldEndsTheExcess) {
    ConcurrencyGate gate;
    gate.open(1);
    ASSERT_TRUE(gate.enter());
    gate.beginServing();
    std::thread other([&] {
        ASSERT_TRUE(gate.enter());
        gate.leave();
    });
    gate.lend();  // blocks in a send
    other.join();

    ASSERT_TRUE(gate.enter());  // another thread serves meanwhile
    gate.takeBack();            // the send ended: two run, limit 1
    EXPECT_EQ(gate.running(), 2);
    gate.endServing();

    std::thread excess([&] {
        EXPECT_TRUE(gate.yield());
        EXPECT_EQ(gate.running(), 1);  // only this thread again
        gate.leave();
    });
    // The excess thread gives its token back and parks; once this holder
    // leaves it gets one again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gate.running() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(gate.running(), 1);
    gate.leave();
    excess.join();
    EXPECT_EQ(gate.running(), 0);
}

// Every holder is inside a handler and none finishes an event: a parked
// thread gets in over the limit instead of waiting for them.
TEST(ConcurrencyGate, StuckHoldersLetAParkedThreadIn) {
    ConcurrencyGate gate;
    gate.open(1);
    ASSERT_TRUE(gate.enter());
    gate.beginServing();  // and never gets further
    std::thread parked([&] {
        EXPECT_TRUE(gate.enter());
        gate.beginServing();
        gate.served();
        gate.endServing();
        gate.leave();
    });
    parked.join();
    gate.endServing();
    gate.leave();
    EXPECT_EQ(gate.running(), 0);
}

}  // namespace
}  // namespace velmora
