#pragma once
// The API base URL of a project as a client would write it:
// http://HOST:PORT/gx/<percent-encoded UTF-8 name>/
#include <string>

#include "platform/text.h"

namespace velmora {

// Percent-encodes every byte outside the unreserved set (RFC 3986).
std::string percentEncode(std::string_view bytes);

// `gbkName` is the project name as stored (GBK).
std::string projectApiBase(const std::string& host, int port, std::string_view gbkName);

}  // namespace velmora
