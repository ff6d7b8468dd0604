#pragma once
// The two date forms of the HTTP layer. Written time = UTC now + the given
// minutes + dateOffsetHours hours, always labelled " GMT" (an offset of 0
// gives true GMT whatever the host's time zone is).
#include <cstdint>
#include <ctime>

#include "platform/text.h"

namespace velmora {

// 'Sun, 06 Nov 1994 08:49:37 GMT'
void appendHttpDate(Bytes& out, std::time_t utc, int32_t minutes, int32_t dateOffsetHours);
// 'Sun, 06-Nov-1994 08:49:37 GMT'
void appendCookieDate(Bytes& out, std::time_t utc, int32_t minutes, int32_t dateOffsetHours);

Text httpDate(std::time_t utc, int32_t minutes, int32_t dateOffsetHours);
Text cookieDate(std::time_t utc, int32_t minutes, int32_t dateOffsetHours);

// appendHttpDate with 0 minutes, formatted once per second and offset per
// thread: every response carries a Date line.
void appendHttpDateCached(Bytes& out, std::time_t utc, int32_t dateOffsetHours);

}  // namespace velmora
