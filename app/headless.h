#pragma once
// The server without a window: prepares the folders, opens the project
// table, starts all services with the stored settings, prints where it
// serves, reloads the table when its file is replaced or on SIGHUP, waits
// for the stop request, stops the server.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitUsage = 2;  // also: no port in the settings nor on the command line

// `args` is argv[1..]. `waitForSignal` returns the next signal (main passes
// the SIGINT/SIGTERM/SIGHUP/SIGUSR1 wait): SIGHUP reloads the project table,
// SIGUSR1 opens the access log again, any other number stops the server. Messages go to `out` and `err` in UTF-8.
int runHeadless(const std::vector<std::string>& args, const std::function<int()>& waitForSignal, std::ostream& out,
                std::ostream& err);

}  // namespace velmora
