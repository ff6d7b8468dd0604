/*
 * Builds one Combined Log Format line from an AccessRecord. The address and the three quoted
 * fields go through one byte escaper, and the time is shown as local time with its offset from
 * UTC. An empty address, empty quoted field or byte count of zero or less is written as "-".
 */
#include "stats/access_log_line.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace velmora {
namespace {

void appendEscaped(std::string& out, const std::string& field) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : field) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void appendQuoted(std::string& out, const std::string& field) {
    out += '"';
    if (field.empty()) {
        out += '-';
    } else {
        appendEscaped(out, field);
    }
    out += '"';
}

void appendTime(std::string& out, int64_t seconds) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    localTimeOf(t, local);
    // tm_gmtoff is seconds east of UTC: 19800 becomes 330 minutes, printed as +0530 through /60
    // and %60. A negative offset keeps its sign only in the '-' sign character.
    const long offset = local.tm_gmtoff / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
                  months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    out += buf;
}

}  // namespace

std::string formatAccessLine(const AccessRecord& r) {
    std::string out;
    out.reserve(96 + r.requestLine.size() + r.referer.size() + r.userAgent.size());
    if (r.clientAddress.empty()) {
        out += '-';
    } else {
        appendEscaped(out, r.clientAddress);
    }
    out += " - - ";
    appendTime(out, r.time);
    out += ' ';
    appendQuoted(out, r.requestLine);
    out += ' ';
    out += std::to_string(r.status);
    out += ' ';
    out += r.bytes > 0 ? std::to_string(r.bytes) : "-";
    out += ' ';
    appendQuoted(out, r.referer);
    out += ' ';
    appendQuoted(out, r.userAgent);
    out += '\n';
    return out;
}

}  // namespace velmora
