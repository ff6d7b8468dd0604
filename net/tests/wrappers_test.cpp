// Lock, LazyLock, WorkerThread and AtomicInt.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net/atomic_int.h"
#include "net/lock.h"
#include "net/worker_thread.h"

namespace velmora {
namespace {

// Four threads each run 20000 rounds, so the count reaches 4 × 20000 = 80000 only if no two
// increments interleave; each lock is taken twice by the same thread, so a lock that does not let
// its owner re-enter would hang here.
TEST(Locks, ExcludeOtherThreadsAndLetTheOwnerReenter) {
    Lock lock;
    LazyLock lazy;
    int counter = 0;  // guarded by lock, then by lazy
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<Lock> outer(lock);
            std::lock_guard<Lock> inner(lock);  // re-entry by the owner
            std::lock_guard<LazyLock> lazyHold(lazy);
            std::lock_guard<LazyLock> lazyAgain(lazy);
            ++counter;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(Locks, LazyLockReleaseTwiceAndRecreate) {
    LazyLock lazy;
    const auto first = lazy.handle();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(lazy.handle(), first);  // made once
    lazy.release();
    // The second release finds nothing to delete and must not fail; the handle() call after it
    // creates the lock again, so enter and leave still work.
    lazy.release();  // nothing left to delete
    EXPECT_NE(lazy.handle(), 0u);  // made again on use
    lazy.enter();
    lazy.leave();
}

TEST(WorkerThreads, RunTheRoutineWithItsParameterAndKeepTheirSlots) {
    WorkerThread never;
    // A default WorkerThread holds handle 0, so closeHandle returns at once and join finds no
    // joinable thread and reports false.
    never.closeHandle();  // never started: nothing happens
    EXPECT_EQ(never.handle(), 0);
    EXPECT_FALSE(never.join());

    std::atomic<int> seen{0};
    WorkerThread worker;
    worker.setTag(12);
    worker.setIndex(3);
    worker.setValue64(int64_t{1} << 40);
    const int handle = worker.start([&](int parameter) { seen = parameter; }, 99, 0);
    EXPECT_GT(handle, 0);
    // A second start while the first handle is still held returns 0 and makes no thread.
    EXPECT_EQ(worker.start([](int) {}, 1, 0), 0);  // one thread per object
    EXPECT_TRUE(worker.join());
    EXPECT_EQ(seen.load(), 99);
    // join clears the handle but leaves the three slots as they were set before start.
    EXPECT_EQ(worker.handle(), 0);
    EXPECT_EQ(worker.tag(), 12);
    EXPECT_EQ(worker.index(), 3);
    EXPECT_EQ(worker.value64(), int64_t{1} << 40);
    // An empty routine is refused with 0, even though the handle is now clear.
    EXPECT_EQ(worker.start(nullptr, 1, 0), 0);
}

TEST(AtomicInts, ReturnWhatTheInterlockedOperationsReturn) {
    int32_t v = 5;
    EXPECT_EQ(AtomicInt::increment(&v), 6);
    EXPECT_EQ(AtomicInt::decrement(&v), 5);
    EXPECT_EQ(AtomicInt::exchange(&v, 40), 5);
    EXPECT_EQ(v, 40);
    EXPECT_EQ(AtomicInt::exchangeAdd(&v, 2), 40);
    EXPECT_EQ(v, 42);
    // compareExchange returns the prior value whether or not it swaps: 7 differs from 42, so v
    // stays 42, while the comparand 42 matches and v becomes 1.
    EXPECT_EQ(AtomicInt::compareExchange(&v, 7, 1), 42);  // comparand differs: unchanged
    EXPECT_EQ(v, 42);
    EXPECT_EQ(AtomicInt::compareExchange(&v, 42, 1), 42);
    EXPECT_EQ(v, 1);

    // Four threads of 10000 increments give 40000 only if each increment on the plain int32_t is
    // atomic.
    int32_t shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) AtomicInt::increment(&shared);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, 40000);
}

}  // namespace
}  // namespace velmora
