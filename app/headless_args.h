#pragma once
// Command line of the server:
//   velmora-update-server --headless [--port N] [--default-port N]
//                         [--data-dir DIR] [--public-dir DIR]
//                         [--metrics ADDRESS:PORT] [--access-log FILE]
//                         [--stats-interval SECONDS] [--trusted-proxy ADDRESS[/BITS]]...
// --port overrides the stored port; --default-port is used only when the
// settings hold no port (the run script passes 8080). Both take the text as
// the settings tab would (text-to-integer rule at start). --data-dir stands
// for the root of drive C (the settings, the project table and the logs live
// below it); --public-dir replaces the public folder beside the executable.
// --metrics opens the listener of the metrics page (off without it);
// --access-log writes one line per answered request; --stats-interval is how
// often the statistics file is saved (1..60 seconds, 60 without it);
// --trusted-proxy (repeatable) names a proxy whose X-Forwarded-For or
// X-Real-IP tells the client's address (service/client_address.h).
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "service/proxy_list.h"

namespace velmora {

struct HeadlessArgs {
    bool headless = false;
    std::optional<Text> port;               // GBK
    std::optional<Text> defaultPort;        // GBK
    std::optional<std::string> dataDir;     // local path, UTF-8
    std::optional<std::string> publicDir;   // local path, UTF-8
    std::optional<std::string> metrics;     // "ADDRESS:PORT" as given
    std::optional<std::string> accessLog;   // local path, UTF-8
    int statsIntervalSeconds = 60;
    ProxyList trustedProxies;               // every --trusted-proxy, in order
    bool help = false;
};

// Parses argv[1..]. Returns nullopt and fills `error` for an unknown option,
// an option without its value, a save interval outside 1..60, or a
// --trusted-proxy that is not ADDRESS[/BITS].
std::optional<HeadlessArgs> parseHeadlessArgs(const std::vector<std::string>& args, std::string* error);

// The --help text: every option and command of the program.
const char* headlessUsage();

}  // namespace velmora
