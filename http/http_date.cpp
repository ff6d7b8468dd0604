/*
 * Formats a UTC time, moved on by the given minutes and hours, as the HTTP date or the cookie
 * date. Both forms come from one formatter and differ only in the character between day, month and
 * year. appendHttpDateCached keeps, per thread, the text of the last second and offset it
 * formatted, so calls within that second copy bytes instead of converting again.
 */
#include "http/http_date.h"

#include <cstring>

namespace velmora {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the last two decimal digits, zero padded: 7 gives "07" and 123 gives "23".
void appendTwoDigits(Bytes& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void appendDate(Bytes& out, std::time_t utc, int32_t minutes, int32_t dateOffsetHours,
                char separator) {
    // Shift in seconds: minutes 90 and dateOffsetHours 1 add 5400 + 3600, so the written time is 2
    // h 30 min after utc.
    const std::time_t shifted = utc + static_cast<std::time_t>(minutes) * 60 +
                                static_cast<std::time_t>(dateOffsetHours) * 3600;
    std::tm t{};
    // gmtime_r applies no time zone and fills the local t, so threads share no result buffer.
    gmtime_r(&shifted, &t);
    out.append(kDays[t.tm_wday]).append(", ");
    appendTwoDigits(out, t.tm_mday);
    out.push_back(separator);
    out.append(kMonths[t.tm_mon]);
    out.push_back(separator);
    out.append(std::to_string(t.tm_year + 1900));
    out.push_back(' ');
    appendTwoDigits(out, t.tm_hour);
    out.push_back(':');
    appendTwoDigits(out, t.tm_min);
    out.push_back(':');
    appendTwoDigits(out, t.tm_sec);
    out.append(" GMT");
}

}  // namespace

void appendHttpDate(Bytes& out, std::time_t utc, int32_t minutes, int32_t dateOffsetHours) {
    appendDate(out, utc, minutes, dateOffsetHours, ' ');
}

void appendCookieDate(Bytes& out, std::time_t utc, int32_t minutes, int32_t dateOffsetHours) {
    appendDate(out, utc, minutes, dateOffsetHours, '-');
}

Text httpDate(std::time_t utc, int32_t minutes, int32_t dateOffsetHours) {
    Text out;
    appendHttpDate(out, utc, minutes, dateOffsetHours);
    return out;
}

Text cookieDate(std::time_t utc, int32_t minutes, int32_t dateOffsetHours) {
    Text out;
    appendCookieDate(out, utc, minutes, dateOffsetHours);
    return out;
}

void appendHttpDateCached(Bytes& out, std::time_t utc, int32_t dateOffsetHours) {
    struct Cache {
        std::time_t second = -1;
        int32_t offset = 0;
        char text[48] = {};
        size_t length = 0;
    };
    // Per thread, so no lock is needed. second starts at -1, so a first call with any other second
    // formats.
    thread_local Cache cache;
    if (utc != cache.second || dateOffsetHours != cache.offset) {
        Text fresh;
        appendHttpDate(fresh, utc, 0, dateOffsetHours);
        // Clamped to the buffer; a four-digit-year date is 29 bytes, so it fits whole.
        cache.length = fresh.size() < sizeof cache.text ? fresh.size() : sizeof cache.text;
        std::memcpy(cache.text, fresh.data(), cache.length);
        cache.second = utc;
        cache.offset = dateOffsetHours;
    }
    out.append(cache.text, cache.length);
}

}  // namespace velmora
