#pragma once
// Text scanning helpers of the HTTP client and the IP lookup. All text is
// GBK; positions count bytes. Letter case is folded for ASCII letters only,
// never for the second byte of a double-byte character.
#include <cstddef>
#include <string_view>

#include "platform/text.h"

namespace velmora {

// The text between the first `startMarker` at or after `startPos` and the
// first `endMarker` after it; empty when either marker is missing. In both
// markers "#引号" stands for a double quote. Markers match ignoring ASCII
// letter case unless `exactCase`.
Text textBetween(std::string_view text, std::string_view startMarker, std::string_view endMarker,
                 std::size_t startPos = 0, bool exactCase = false);

// The text after the first ':' of `line`, blanks trimmed; empty without ':'.
Text headerValue(std::string_view line);

// Position of `needle` in `haystack` at or after `from`, ignoring ASCII
// letter case; npos when absent.
std::size_t findIgnoringCase(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// `text` without leading and trailing blanks (space, tab).
std::string_view trimBlanks(std::string_view text);

}  // namespace velmora
