// CompletionQueue: FIFO order, blocking dequeue, close wakes every waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/completion_queue.h"

namespace velmora {
namespace {

TEST(CompletionQueue, PacketsComeOutUnchangedInOrder) {
    CompletionQueue q;
    int context = 0;
    for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(q.post({i, i * 10, i == 3 ? &context : nullptr}));
    for (uint32_t i = 1; i <= 5; ++i) {
        CompletionPacket p;
        ASSERT_TRUE(q.dequeue(p));
        EXPECT_EQ(p.byteCount, i);
        EXPECT_EQ(p.key, i * 10);
        EXPECT_EQ(p.context, i == 3 ? &context : nullptr);
    }
    CompletionPacket none;
    EXPECT_FALSE(q.tryDequeue(none));
}

TEST(CompletionQueue, EachPacketGoesToExactlyOneWaiter) {
    CompletionQueue q;
    constexpr int kPackets = 20000;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t)
        waiters.emplace_back([&] {
            CompletionPacket p;
            while (q.dequeue(p)) {
                sum += static_cast<long>(p.key);
                if (++taken == kPackets) q.close();
            }
        });
    for (int i = 1; i <= kPackets; ++i) q.post({0, static_cast<uintptr_t>(i), nullptr});
    for (auto& t : waiters) t.join();
    EXPECT_EQ(taken.load(), kPackets);
    EXPECT_EQ(sum.load(), static_cast<long>(kPackets) * (kPackets + 1) / 2);
}

TEST(CompletionQueue, CloseWakesEveryWaiterAndRefusesLaterUse) {
    CompletionQueue q;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 5; ++t)
        waiters.emplace_back([&] {
            CompletionPacket p;
            if (!q.dequeue(p)) ++woken;
        });
    std::thread pauser([&] {
        if (q.waitClosedFor(std::chrono::minutes(5))) ++woken;
    });
    q.close();
    for (auto& t : waiters) t.join();
    pauser.join();
    EXPECT_EQ(woken.load(), 6);
    EXPECT_FALSE(q.post({1, 1, nullptr}));
    CompletionPacket p;
    EXPECT_FALSE(q.dequeue(p));
    q.close();  // a second close is harmless
    EXPECT_TRUE(q.isClosed());

    CompletionQueue open;
    EXPECT_FALSE(open.waitClosedFor(std::chrono::milliseconds(1)));  // a plain pause when open
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The listeners pause on the free-slot queue (out of descriptors) while
// others wait in it for a slot: a posted slot must reach a waiting
// dequeuer, not wake a pause that sleeps on and strands the packet.
TEST(CompletionQueue, PostReachesADequeuerWhileOthersPause) {
    CompletionQueue q;
    std::vector<std::jthread> pausers;
    for (int t = 0; t < 4; ++t) pausers.emplace_back([&] { q.waitClosedFor(std::chrono::minutes(5)); });

    std::mutex mutex;
    std::condition_variable changed;
    int taken = 0;  // guarded by mutex
    std::jthread dequeuer([&] {
        CompletionPacket p;
        while (q.dequeue(p)) {
            std::lock_guard<std::mutex> hold(mutex);
            ++taken;
            changed.notify_all();
        }
    });
    // One packet at a time, each after the dequeuer went back to waiting.
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(q.post({0, static_cast<uintptr_t>(i), nullptr}));
        std::unique_lock<std::mutex> hold(mutex);
        const bool got = changed.wait_for(hold, std::chrono::seconds(5), [&] { return taken == i; });
        hold.unlock();
        if (!got) q.close();  // unblock everyone before failing
        ASSERT_TRUE(got) << "packet " << i << " stranded";
    }
    q.close();
}

// A bounded dequeue: a packet posted while it waits, nothing within the
// limit, and a close, which ends the wait at once.
TEST(CompletionQueue, DequeueForGetsAPacketOrGivesUpAtTheLimitOrClose) {
    CompletionQueue q;
    CompletionPacket out;
    EXPECT_FALSE(q.dequeueFor(out, std::chrono::milliseconds(20)));

    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.post({3, 4, nullptr});
    });
    EXPECT_TRUE(q.dequeueFor(out, std::chrono::seconds(10)));
    poster.join();
    EXPECT_EQ(out.byteCount, 3u);
    EXPECT_EQ(out.key, 4u);

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        q.close();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.dequeueFor(out, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    closer.join();
}

}  // namespace
}  // namespace velmora
