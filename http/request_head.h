#pragma once
// Cutting values out of a stored request head. The rules are deliberately
// literal: the header name is found by an unanchored, case-sensitive search
// anywhere in the head, and the value starts at a fixed offset after it
// (name, colon, one space). A value runs to the next "\r\n" or to the end of
// the head. These are pure functions of the head text.
#include <string_view>

#include "platform/text.h"

namespace velmora {

Text headHost(std::string_view head);
Text headCookie(std::string_view head);         // every space removed
Text headIfNoneMatch(std::string_view head);    // closing quote dropped
Text headUserAgent(std::string_view head);      // keeps the space after the colon
Text headReferer(std::string_view head);
Text headField(std::string_view head, std::string_view name);  // empty name: empty
Text headContentType(std::string_view head);
Text headRange(std::string_view head);           // the text after "Range: bytes="
bool headHasRange(std::string_view head);
// The request target after "GET ", "POST " or "HEAD ", up to the next space.
Text headPath(std::string_view head);

// A stored head ends at its first zero byte.
std::string_view headUpToZero(std::string_view bytes);

}  // namespace velmora
