/*
 * Reads values out of a stored HTTP request head, returning views into it or Text copies, and
 * keeps no state between calls. There are two kinds of lookup. cut finds a literal pattern
 * anywhere in the head and slices from a fixed offset to the next CRLF. scanHeaderLines walks the
 * lines after the request line and matches a name in any letter case that is followed directly by
 * a colon. headerValue and headerValues build on the line scan, and the Range, Connection and
 * generic field accessors use headerValue; headPath reads only the request line.
 */
#include "http/request_head.h"

namespace velmora {
namespace {

// Offsets below are 0-based: m is the index of the pattern, the value starts
// at m + valueOffset and ends before the first "\r\n" found from
// m + crlfFrom (or at the end of the head); trimEnd drops characters from its end.
std::string_view cut(std::string_view head, std::string_view pattern, size_t valueOffset,
                     size_t crlfFrom, size_t trimEnd) {
    // For headHost on "GET / HTTP/1.1\r\nHost: a.b\r\n", m is 16 and start is 22; the CRLF search
    // from 22 finds 25, so the value is the 3 bytes "a.b".
    const size_t m = head.find(pattern);
    if (m == std::string_view::npos) return {};
    const size_t start = m + valueOffset;
    size_t end = head.find("\r\n", m + crlfFrom);
    if (end == std::string_view::npos) end = head.size();
    // Guards the subtraction below from wrapping: a value that would be empty after trimming, or
    // whose start lies past its end, yields an empty view.
    if (end < start + trimEnd + 1) return {};
    return head.substr(start, end - start - trimEnd);
}

// Folds ASCII A to Z only; every other byte, including non-ASCII, compares unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

constexpr std::string_view kBytesUnit = "bytes=";

}  // namespace

namespace {

// Calls found(value) for each header line named `name` until it returns true.
template <class Found>
void scanHeaderLines(std::string_view head, std::string_view name, Found found) {
    // Without this check an empty name would match any line that starts with a colon.
    if (name.empty()) return;
    // Starting at the first CRLF skips the request line, so it never matches a name.
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
        line += 2;
        size_t end = head.find("\r\n", line);
        const std::string_view text = head.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
        // The colon must follow the name directly, so "Hosts:" or "Host :" never matches "Host".
        if (text.size() > name.size() && text[name.size()] == ':' && startsWithNoCase(text, name)) {
            if (found(trimBlanks(text.substr(name.size() + 1)))) return;
        }
        // After the last line end is npos, which ends the loop.
        line = end;
    }
}

}  // namespace

std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    std::optional<std::string_view> first;
    scanHeaderLines(head, name, [&first](std::string_view value) {
        first = value;
        // Returning true stops the scan at the first match, so later lines with the same name are
        // ignored.
        return true;
    });
    return first;
}

std::vector<std::string_view> headerValues(std::string_view head, std::string_view name) {
    std::vector<std::string_view> all;
    scanHeaderLines(head, name, [&all](std::string_view value) {
        all.push_back(value);
        return false;
    });
    return all;
}

Text headHost(std::string_view head) { return Text(cut(head, "Host", 6, 6, 0)); }

Text headCookie(std::string_view head) {
    // Offset 8 skips "Cookie:" and one space; "Cookie: a=1; b=2" gives "a=1;b=2".
    const std::string_view value = cut(head, "Cookie:", 8, 0, 0);
    Text out;
    out.reserve(value.size());
    for (char c : value) {
        if (c != ' ') out.push_back(c);
    }
    return out;
}

// Offset 16 skips the name, colon, space and opening quote, and trimEnd 1 drops the last byte, so
// If-None-Match: "abc" gives abc.
Text headIfNoneMatch(std::string_view head) { return Text(cut(head, "If-None-Match", 16, 1, 1)); }

// Offset 11 equals the pattern's length, which is why the value begins with the space after the
// colon.
Text headUserAgent(std::string_view head) { return Text(cut(head, "User-Agent:", 11, 0, 0)); }

Text headReferer(std::string_view head) { return Text(cut(head, "Referer:", 9, 9, 0)); }

// A missing header and an empty value both give empty Text.
Text headField(std::string_view head, std::string_view name) { return Text(headerValue(head, name).value_or("")); }

Text headContentType(std::string_view head) { return Text(cut(head, "Content-Type:", 14, 14, 0)); }

Text headRange(std::string_view head) {
    const std::optional<std::string_view> value = headerValue(head, "Range");
    // The unit matches in any letter case; "Range: bytes=0-99" gives "0-99", and any other unit
    // gives empty.
    if (!value || !startsWithNoCase(*value, kBytesUnit)) return {};
    return Text(value->substr(kBytesUnit.size()));
}

bool headHasRange(std::string_view head) {
    const std::optional<std::string_view> value = headerValue(head, "Range");
    return value && startsWithNoCase(*value, kBytesUnit);
}

namespace {

// A comma-separated list holds `token` (any letter case).
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = trimBlanks(list.substr(0, comma));
        // Items compare whole, so "closed" never counts as "close".
        if (item.size() == token.size() && startsWithNoCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

bool headWantsClose(std::string_view head) {
    const std::optional<std::string_view> connection = headerValue(head, "Connection");
    // close wins even when keep-alive is listed in the same header.
    if (connection && hasToken(*connection, "close")) return true;
    const std::string_view requestLine = head.substr(0, head.find("\r\n"));
    // Only an exact " HTTP/1.0" ending on the request line makes closing the default.
    return requestLine.ends_with(" HTTP/1.0") && !(connection && hasToken(*connection, "keep-alive"));
}

Text headPath(std::string_view head) {
    size_t start;
    // Methods match case-sensitively; any other method gives an empty path.
    if (head.starts_with("GET ")) {
        start = 4;
    } else if (head.starts_with("POST ") || head.starts_with("HEAD ")) {
        start = 5;
    } else {
        return {};
    }
    // "GET /a?b HTTP/1.1" gives "/a?b"; a doubled space after the method gives an empty path.
    size_t end = head.find(' ', start);
    if (end == std::string_view::npos) end = head.size();
    while (end > start && head[end - 1] == ' ') --end;
    return Text(head.substr(start, end - start));
}

}  // namespace velmora
