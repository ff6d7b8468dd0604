#pragma once
// Command line of the program:
//   velmora-update-server --headless [--port N] [--default-port N]
// --port overrides the stored port; --default-port is used only when the
// settings hold no port (the run script passes 8080). Both take the text as
// the settings tab would (text-to-integer rule at start).
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace velmora {

struct HeadlessArgs {
    bool headless = false;
    std::optional<Text> port;         // GBK
    std::optional<Text> defaultPort;  // GBK
    bool help = false;
};

// Parses argv[1..]. Returns nullopt and fills `error` for an unknown option
// or an option without its value.
std::optional<HeadlessArgs> parseHeadlessArgs(const std::vector<std::string>& args, std::string* error);

// One line of usage text.
const char* headlessUsage();

}  // namespace velmora
