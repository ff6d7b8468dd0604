#pragma once
// Names as the statistics show them to people and programs: UTF-8 always.
#include <string>
#include <string_view>

#include "platform/text.h"

namespace velmora {

// A project's name (GBK) in UTF-8; what GBK cannot hold becomes "?".
std::string projectNameUtf8(std::string_view gbkName);
// A file's name (its file-system bytes, meant to be UTF-8) with every byte
// that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string fileNameUtf8(std::string_view fsName);

// A UTF-8 text as a terminal may show it: control characters (C0, DEL and
// C1) and the backslash are written as escapes ("\\", "\n", "\x1b",
// "\u009b"), so that a name cannot forge table rows or drive the terminal.
std::string terminalText(std::string_view utf8);

// A UTF-8 text as a JSON string, quotes included: every control character
// (C0, DEL, C1) and the line and paragraph separators U+2028 and U+2029 are
// written as \u escapes.
std::string jsonString(std::string_view utf8);

// Columns a UTF-8 text takes in a terminal: East Asian wide characters take
// two, combining marks none, everything else one.
size_t displayWidth(std::string_view utf8);

}  // namespace velmora
