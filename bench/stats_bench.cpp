// Cost of counting on the request path: nanoseconds per countQuery with one
// counter block per thread (UpdateStats), against the obvious alternative, a
// map of counters behind one mutex that every I/O thread shares. Each thread
// counts queries for a table of 1,000 project names in turn; a reader folds
// the counts every 10 ms meanwhile, as a metrics page or the saver would.
// Printed for 1 and 2 counting threads: the counting threads' CPU time per
// count (what the request path pays, also on a machine shared with other
// work) and the wall time per count of each thread.
// Usage: stats_bench [counts-per-thread]   (default 5,000,000)
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "stats/update_stats.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 1000;

std::vector<std::string> projectNames() {
    std::vector<std::string> names;
    for (int i = 0; i < kProjects; ++i) names.push_back("project-" + std::to_string(i));
    return names;
}

// The shared-lock alternative.
class LockedCounts {
public:
    void countQuery(std::string_view project, QueryKey key) {
        // The day is needed here too: counts of another day go elsewhere.
        const DayNumber day = localToday();
        std::lock_guard<std::mutex> hold(mutex_);
        if (day != day_) day_ = day;
        auto it = map_.find(project);
        if (it == map_.end()) it = map_.try_emplace(std::string(project)).first;
        ++it->second[static_cast<size_t>(key)];
    }
    uint64_t read() {
        std::lock_guard<std::mutex> hold(mutex_);
        uint64_t sum = 0;
        for (const auto& [name, c] : map_) sum += c[0];
        return sum;
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    DayNumber day_ = 0;  // guarded by mutex_
    std::mutex mutex_;
    std::unordered_map<std::string, std::array<uint64_t, kQueryKeyCount>, Hash, std::equal_to<>> map_;
};

struct Cost {
    double cpuNs = 0;   // counting threads' CPU time per count
    double wallNs = 0;  // wall time per count of one thread
};

double threadCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `count(name)` n times on each of `threads` threads while a reader
// calls `read()` every 10 ms.
template <class Count, class Read>
Cost run(int threads, long n, const std::vector<std::string>& names, Count count, Read read) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            read();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a pace, not a synchronisation
        }
    });
    std::vector<std::thread> workers;
    std::vector<double> cpu(static_cast<size_t>(threads));
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const double cpuStart = threadCpuNs();
            size_t i = static_cast<size_t>(t) * 7;
            for (long k = 0; k < n; ++k) {
                count(names[i]);
                if (++i == names.size()) i = 0;
            }
            cpu[static_cast<size_t>(t)] = threadCpuNs() - cpuStart;
        });
    }
    for (auto& w : workers) w.join();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    done = true;
    reader.join();
    Cost c;
    for (double v : cpu) c.cpuNs += v;
    c.cpuNs /= static_cast<double>(n) * threads;
    c.wallNs = ns / static_cast<double>(n);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 5'000'000;
    const std::vector<std::string> names = projectNames();
    std::printf("counting %ld queries per thread over %d project names, a reader folding every 10 ms\n", n,
                kProjects);
    std::printf("%-34s %8s %16s %17s\n", "", "threads", "CPU ns per count", "wall ns per count");
    for (int threads : {1, 2}) {
        UpdateStats stats;
        const Cost perThread = run(
            threads, n, names, [&](const std::string& name) { stats.countQuery(name, QueryKey::Sfgx); },
            [&] { stats.totals(); });
        const uint64_t total = [&] {
            uint64_t sum = 0;
            for (const auto& [name, c] : stats.totals().projects) sum += c[QueryKey::Sfgx];
            return sum;
        }();
        std::printf("%-34s %8d %16.1f %17.1f%s\n", "per-thread blocks (UpdateStats)", threads, perThread.cpuNs,
                    perThread.wallNs, total == static_cast<uint64_t>(threads) * static_cast<uint64_t>(n) ? "" : "  COUNT WRONG");
        LockedCounts locked;
        const Cost lockedPerThread = run(
            threads, n, names, [&](const std::string& name) { locked.countQuery(name, QueryKey::Sfgx); },
            [&] { locked.read(); });
        std::printf("%-34s %8d %16.1f %17.1f\n", "one shared mutex and map", threads, lockedPerThread.cpuNs,
                    lockedPerThread.wallNs);
    }
    return 0;
}
