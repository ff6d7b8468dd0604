#pragma once
// The server without a window: prepares the folders, opens the project
// table, starts all services with the stored settings, prints where it
// serves, waits for the stop request, stops the server.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitUsage = 2;  // also: no port in the settings nor on the command line

// `args` is argv[1..]. `waitForStop` returns when the server should stop
// (main passes the SIGINT/SIGTERM wait). Messages go to `out` and `err` in
// UTF-8.
int runHeadless(const std::vector<std::string>& args, const std::function<void()>& waitForStop, std::ostream& out,
                std::ostream& err);

}  // namespace velmora
