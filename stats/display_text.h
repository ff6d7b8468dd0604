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

// Columns a UTF-8 text takes in a terminal: East Asian wide characters take
// two, combining marks none, everything else one.
size_t displayWidth(std::string_view utf8);

}  // namespace velmora
