#include "service/range_request.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "service/hex_digit.h"

namespace velmora {
namespace {

// Strict percent-decoding: a "%" without two hex digits fails.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexDigitValue(s[i + 1]);
        int lo = hexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// True when a relative path has no segment that could climb out of its root.
bool isSafeRelative(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    if (rel.find('\\') != std::string_view::npos) return false;
    if (rel.find('\0') != std::string_view::npos) return false;
    // A drive form such as "C:" means nothing on Linux but is never a
    // legitimate public file name either.
    if (rel.size() >= 2 && rel[1] == ':') return false;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        if (rel.substr(pos, slash - pos) == "..") return false;
        pos = slash + 1;
    }
    return true;
}

}  // namespace

bool parseRange(std::string_view x, Text* start, Text* end) {
    size_t dash = x.find('-');
    if (dash == std::string_view::npos) return false;
    *start = Text(x.substr(0, dash));
    std::string_view rest = x.substr(dash + 1);
    *end = Text(rest.substr(0, rest.find('-')));
    return true;
}

bool parseRangeList(std::string_view value, RangeList* out) {
    out->starts.clear();
    out->ends.clear();
    std::string_view rest = value;
    if (rest.find(',') != std::string_view::npos && rest.back() == ',') rest.remove_suffix(1);
    while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        out->starts.emplace_back();
        out->ends.emplace_back();
        if (!parseRange(piece, &out->starts.back(), &out->ends.back())) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<std::string> resolvePublicPath(std::string_view publicDir, std::string_view target) {
    if (target.empty()) return std::nullopt;
    std::optional<std::string> rel = percentDecode(target.substr(1));
    if (!rel || !isSafeRelative(*rel)) return std::nullopt;
    std::optional<std::string> root = realPath(std::string(publicDir));
    if (!root) return std::nullopt;
    std::optional<std::string> file = realPath(*root + "/" + *rel);
    if (!file) return std::nullopt;
    // The resolved file must sit strictly below the resolved root.
    std::string prefix = *root == "/" ? *root : *root + "/";
    if (file->size() <= prefix.size() || file->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    struct stat st {};
    if (stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file;
}

}  // namespace velmora
