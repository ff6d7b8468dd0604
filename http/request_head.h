#pragma once
// Cutting values out of a stored request head. Pure functions of the head
// text.
//
// Headers the server itself acts on (Content-Length, Transfer-Encoding,
// Range, Connection, If-Range, ...) and headField are read as header lines:
// the name at the start of a line after the request line, in any letter
// case, then ":"; the value without the blanks around it. The other named
// accessors keep their literal rules: the name is found by an unanchored,
// case-sensitive search anywhere in the head, and the value starts at a
// fixed offset after it (name, colon, one space); a value runs to the next
// "\r\n" or to the end of the head.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace velmora {

Text headHost(std::string_view head);
Text headCookie(std::string_view head);         // every space removed
Text headIfNoneMatch(std::string_view head);    // closing quote dropped
Text headUserAgent(std::string_view head);      // keeps the space after the colon
Text headReferer(std::string_view head);
// The value of the first header line named `name` (any letter case);
// nullopt without one.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name);
// The values of every header line named `name`, in order.
std::vector<std::string_view> headerValues(std::string_view head, std::string_view name);
Text headField(std::string_view head, std::string_view name);  // empty name: empty
Text headContentType(std::string_view head);
Text headRange(std::string_view head);           // the Range value after "bytes="
bool headHasRange(std::string_view head);        // a Range line whose value starts with "bytes="
// The client asks to end the connection after this request's answer:
// "Connection: close", or an HTTP/1.0 request without "Connection: keep-alive".
bool headWantsClose(std::string_view head);
// The request target after "GET ", "POST " or "HEAD ", up to the next space.
Text headPath(std::string_view head);


}  // namespace velmora
