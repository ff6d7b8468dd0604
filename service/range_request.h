#pragma once
// Parsing of a "Range: bytes=" value into start and end texts, and the safe
// mapping of a range request's target to a file under the public folder.
// Pure functions (the path check reads the file system), safe from any thread.
#include <optional>
#include <vector>

#include "platform/text.h"

namespace velmora {

// The ranges of one header value, in header order. Texts are taken as they
// stand (not trimmed, not converted); an open start or end is empty.
struct RangeList {
    std::vector<Text> starts;
    std::vector<Text> ends;
};

// One range text: false when it holds no "-". Otherwise start is the piece
// before the first "-" and end the piece after it (further pieces ignored).
bool parseRange(std::string_view range, Text* start, Text* end);

// A whole value: split at every "," (a trailing "," gives no empty last
// piece); false at the first piece that does not parse. The lists get one
// entry per piece up to and including the failing one.
bool parseRangeList(std::string_view value, RangeList* out);

// Maps a request target ("/files/app.zip") to a file under `publicDir`.
// The target's leading byte is dropped, percent escapes are decoded, and the
// result is refused when it is empty or absolute, holds a ".." segment, a
// backslash, a NUL byte or a malformed escape, or when its resolved real
// path (symbolic links followed) does not lie inside the real `publicDir`
// or is not a regular file. Returns the resolved path, or nullopt.
std::optional<std::string> resolvePublicPath(std::string_view publicDir, std::string_view target);

}  // namespace velmora
