#pragma once
// Whether a thread of this process sleeps, for tests that must act only
// once another thread waits (a wake-up that finds it still on its way in
// proves nothing).
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace velmora::testing {

// The scheduler state of one thread of this process: 'S' while it sleeps
// in a wait, 'R' while it runs; '?' when it cannot be read.
inline char threadState(pid_t id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t nameEnd = line.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= line.size() ? '?' : line[nameEnd + 2];
}

// Polls until `condition` holds on three polls in a row, 1 ms apart (a
// thread seen asleep once may only be passing a lock), at most 10 s.
inline bool holdsAWhile(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int inARow = 0; std::chrono::steady_clock::now() < deadline;) {
        inARow = condition() ? inARow + 1 : 0;
        if (inARow == 3) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace velmora::testing
