#pragma once
// Parsing of a "Range: bytes=" value into start and end texts, and the safe
// opening of the file a request names under the public folder. Safe from
// any thread.
#include <optional>
#include <vector>

#include "platform/text.h"
#include "platform/unique_fd.h"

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

// How a whole "Range: bytes=" value reads, by the grammar nginx applies:
// ranges "a-b", "a-" or "-n" of decimal digits, blanks around numbers and
// commas allowed.
enum class RangeValue {
    Empty,    // nothing after "bytes=": nginx ignores it and sends the whole file
    Ranges,   // every range well-formed
    Invalid,  // anything else: nginx answers 416
};
RangeValue classifyRangeValue(std::string_view value);

// A file of the public folder, opened.
struct PublicFile {
    UniqueFd fd;       // a regular file beneath the public folder
    // Its path below the folder, decoded, in one spelling whatever the
    // client's: "." and empty segments are dropped ("a/.//b" is "a/b"), as
    // nginx's $uri merges them. Statistics count under it; the content type
    // comes from it.
    std::string name;
};

// The one spelling of a decoded path below the public folder (see
// PublicFile::name).
std::string canonicalPublicName(std::string_view decoded);

// Opens the file that a request target ("/files/app.zip") names below
// `publicDir`. The target's leading byte is dropped and percent escapes are
// decoded; it is refused when it is empty or absolute, holds a ".." segment,
// a backslash, a NUL byte or a malformed escape. The path is then resolved
// beneath the folder as the file is opened, so a link (or a folder swapped
// for one) that leads outside at that moment is refused, and links that
// stay inside work. Anything but a regular file is refused too.
std::optional<PublicFile> openPublicFile(std::string_view publicDir, std::string_view target);

}  // namespace velmora
