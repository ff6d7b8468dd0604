#pragma once
// Routing of GET targets for the update-info API: GET /gx/<project>/<field>.
// Pure functions, safe from any thread.
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace velmora {

// A stripped target may hold at most this many bytes.
inline constexpr size_t kMaxStrippedTarget = 100;

// The target without its leading byte and, when it ends in "/", without its
// last byte; a target of 0 or 1 byte gives an empty result.
std::string_view stripTarget(std::string_view target);

// What classifyTarget found: `kind` is -2 (longer than 100 bytes), -1 (one
// byte other than "/"), 0 (empty or "/"), else the number of segments. The
// first three segments are kept as views into the classified text.
struct TargetClass {
    int kind = 0;
    std::array<std::string_view, 3> segments{};
};

// Splits a stripped target at every "/": an empty segment between adjacent
// "/" and an empty first segment are kept; a trailing "/" gives no empty last
// segment.
TargetClass classifyTarget(std::string_view stripped);

// What a GET target is answered with.
enum class TargetRoute {
    UpdateQuery,  // "/gx/<project>/<key>": the update API
    Redirect,     // empty, one or two segments, or three not under "gx": 302 to the site
    Close,        // too long, one odd byte, or more than three segments: no answer
};

TargetRoute routeOf(const TargetClass& target);

// Percent-decodes a project segment ("+" stays "+", a decoded zero byte is
// dropped, a "%" without two hex digits after it is kept as it is) and
// converts the bytes from UTF-8 to GBK; bad UTF-8 sequences become "?".
Text decodeProjectName(std::string_view segment);

// The project-table column that a field key returns: "sfgx" 3, "zxbbh" 4,
// "gxdz" 5, "gxwj" 6; 0 for any other key (compared byte for byte).
int32_t fieldColumnForKey(std::string_view key);

}  // namespace velmora
