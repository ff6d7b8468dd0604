#pragma once
// One line of the access log in the Combined Log Format, the form web
// servers write and log tools read:
//
//   127.0.0.1 - - [05/Mar/2024:09:07:03 +0800] "GET /gx/demo/sfgx HTTP/1.1" 200 1 "-" "curl/7.88.1"
//
// client address (behind a trusted proxy the one it forwarded), two "-" (no identity, no user), the local time of the
// answer with the offset from UTC, the request line, the status, the body
// bytes sent ("-" for none), the Referer and User-Agent headers ("-" when
// absent). Inside the quoted fields '"' and '\' are escaped with '\', and
// every byte below 0x20, 0x7F and above as \xHH, as nginx does; so a line
// never holds a line break or a bare quote, whatever the client sent.
#include <cstdint>
#include <string>

namespace velmora {

struct AccessRecord {
    std::string clientAddress;  // numeric address of the client: the peer, or the one a trusted proxy named
    int64_t time = 0;           // seconds since the epoch when the answer was queued
    std::string requestLine;    // the request's first line as received, without its line end
    int status = 0;
    int64_t bytes = 0;          // body bytes of the answer
    std::string referer;        // the header's value; empty when absent
    std::string userAgent;      // likewise
};

// The line, ended by "\n".
std::string formatAccessLine(const AccessRecord& r);

}  // namespace velmora
