/*
 * Turns a GET target into a route. stripTarget drops the leading byte and any trailing slash.
 * classifyTarget counts the slash-separated segments and keeps the first three as views into the
 * stripped text. routeOf picks the answer from that count and the first segment. For update
 * queries, decodeProjectName and fieldColumnForKey map the project and key segments to a table
 * name and a column.
 */
#include "service/target_routing.h"

#include "platform/text_codec.h"
#include "projects/project_columns.h"
#include "service/hex_digit.h"

namespace velmora {

std::string_view stripTarget(std::string_view target) {
    if (target.size() <= 1) return {};
    // For example "/gx/demo/sfgx/" gives "gx/demo/sfgx".
    if (target.back() == '/') return target.substr(1, target.size() - 2);
    return target.substr(1);
}

TargetClass classifyTarget(std::string_view s) {
    TargetClass out;
    if (s.size() > kMaxStrippedTarget) {
        out.kind = -2;
        return out;
    }
    // A lone "/" is taken as empty (kind 0); this check comes before the empty one, so both inputs
    // end with kind 0.
    if (s.size() == 1) {
        out.kind = s == "/" ? 0 : -1;
        return out;
    }
    if (s.empty()) return out;
    std::string_view rest = s;
    // "a/b/" gives 2 segments, but "a//b" gives 3, with an empty middle one.
    if (rest.back() == '/') rest.remove_suffix(1);  // no empty last segment
    int count = 0;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        // Counting goes on past three, so kind holds the true count and four segments route to
        // Close.
        if (count < 3) out.segments[count] = seg;
        ++count;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    out.kind = count;
    return out;
}

TargetRoute routeOf(const TargetClass& target) {
    if (target.kind == 3) return target.segments[0] == "gx" ? TargetRoute::UpdateQuery : TargetRoute::Redirect;
    if (target.kind >= 0 && target.kind <= 2) return TargetRoute::Redirect;
    return TargetRoute::Close;
}

Text decodeProjectName(std::string_view p) {
    Bytes raw;
    raw.reserve(p.size());
    const size_t n = p.size();
    for (size_t i = 0; i < n; ++i) {
        char c = p[i];
        // Needs two bytes after the "%": for "%41" i is 0 and n is 3, so the escape decodes to
        // 'A'.
        if (c == '%' && i + 2 < n) {
            int hi = hexDigitValue(p[i + 1]);
            int lo = hexDigitValue(p[i + 2]);
            if (hi >= 0 && lo >= 0) {
                char b = static_cast<char>(hi * 16 + lo);
                // A decoded zero byte is dropped, but its three-byte escape is still consumed.
                if (b != 0) raw.push_back(b);
                i += 2;
                continue;
            }
        }
        raw.push_back(c);
    }
    return utf8ToGbk(raw);
}

int32_t fieldColumnForKey(std::string_view key) {
    if (key == "sfgx") return kFlagColumn;
    if (key == "zxbbh") return kVersionColumn;
    if (key == "gxdz") return kAddressColumn;
    if (key == "gxwj") return kDataColumn;
    return 0;
}

}  // namespace velmora
