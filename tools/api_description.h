#pragma once
// The texts of the project menu's API tools: the description of a project's
// four update-info URLs handed to client developers, and the URLs that test
// them against this machine.
#include <array>

#include "platform/text.h"

namespace velmora {

// The description appended to "编辑框_情况" and put on the clipboard: a
// blank line, the request line, then one line per field key, each ending in
// CRLF. `ip` empty (the lookup failed) writes 127.0.0.1. `port` is used as
// typed. GBK in, GBK out.
Text apiDescription(const Text& projectName, const Text& port, const Text& ip);

// The four URLs "测试所有API" opens, in the order of the field keys, each
// addressed to 127.0.0.1 at `port`.
std::array<Text, 4> apiTestUrls(const Text& projectName, const Text& port);

}  // namespace velmora
