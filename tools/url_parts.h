#pragma once
// The parts of a request URL the HTTP client connects with. A URL without
// "http://" or "https://" is taken as "http://".
#include <string_view>

#include "platform/text.h"

namespace velmora {

// The host of `url`, lower-cased. With `registrableOnly` a host of several
// labels keeps its last two ("www.a.com" -> "a.com"); with `keepPort` a
// ":port" after the host stays.
Text hostOf(std::string_view url, bool registrableOnly = false, bool keepPort = false);

// The port named after the host, else 443 for a URL beginning with "https"
// (any case) and 80 for any other.
int portOf(std::string_view url);

// Path and query of `url`: from the first '/' after the host to the end;
// "/" when there is none.
Text objectOf(std::string_view url);

// True when `url` begins with "https" in any letter case.
bool isHttpsUrl(std::string_view url);

}  // namespace velmora
