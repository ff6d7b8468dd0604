#include "service/range_request.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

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

// Opens `rel` below the open folder `root`, every component resolved beneath
// it in the kernel; -1 when that cannot be done (a link that leads out, an
// absolute link, or a kernel without openat2).
int openBeneath(int root, const std::string& rel, int* error) {
    open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    *error = fd < 0 ? errno : 0;
    return static_cast<int>(fd);
}

// The opened file's own path lies strictly below `realRoot`: the check is
// made on the descriptor that will be read, so nothing can change it after.
bool descriptorIsBelow(int fd, const std::string& realRoot) {
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string_view path(link, static_cast<size_t>(n));
    const std::string prefix = realRoot == "/" ? realRoot : realRoot + "/";
    return path.size() > prefix.size() && path.starts_with(prefix);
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

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

RangeValue classifyRangeValue(std::string_view v) {
    if (v.empty()) return RangeValue::Empty;
    size_t p = 0;
    auto skipBlanks = [&] {
        while (p < v.size() && v[p] == ' ') ++p;
    };
    auto digits = [&] {
        const size_t from = p;
        while (p < v.size() && isDigit(v[p])) ++p;
        return p > from;
    };
    for (;;) {
        skipBlanks();
        bool openEnd = false;
        if (p < v.size() && v[p] == '-') {
            ++p;  // a suffix "-n"
        } else {
            if (!digits()) return RangeValue::Invalid;
            skipBlanks();
            if (p >= v.size() || v[p] != '-') return RangeValue::Invalid;
            ++p;
            skipBlanks();
            openEnd = p >= v.size() || v[p] == ',';
        }
        if (!openEnd) {
            if (!digits()) return RangeValue::Invalid;
            skipBlanks();
            if (p < v.size() && v[p] != ',') return RangeValue::Invalid;
        }
        if (p >= v.size()) return RangeValue::Ranges;
        ++p;  // the comma; another range must follow
    }
}

std::string canonicalPublicName(std::string_view decoded) {
    std::string out;
    size_t pos = 0;
    while (pos <= decoded.size()) {
        size_t slash = decoded.find('/', pos);
        if (slash == std::string_view::npos) slash = decoded.size();
        const std::string_view segment = decoded.substr(pos, slash - pos);
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) out += '/';
            out += segment;
        }
        pos = slash + 1;
    }
    return out;
}

std::optional<PublicFile> openPublicFile(std::string_view publicDir, std::string_view target) {
    if (target.empty()) return std::nullopt;
    std::optional<std::string> rel = percentDecode(target.substr(1));
    if (!rel || !isSafeRelative(*rel)) return std::nullopt;
    UniqueFd root(::open(std::string(publicDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::nullopt;
    int error = 0;
    UniqueFd fd(openBeneath(root.get(), *rel, &error));
    if (!fd.valid() && (error == EXDEV || error == ENOSYS || error == EPERM || error == EAGAIN)) {
        // An absolute link (which the kernel refuses beneath a folder even
        // when it points inside), or no openat2: open, then check where the
        // opened file really is.
        std::optional<std::string> realRoot = realPath(std::string(publicDir));
        fd = UniqueFd(::openat(root.get(), rel->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!realRoot || (fd.valid() && !descriptorIsBelow(fd.get(), *realRoot))) return std::nullopt;
    }
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Opened by the client's spelling (a trailing "/" after a file name
    // still fails as it does in nginx), counted under the one spelling.
    return PublicFile{std::move(fd), canonicalPublicName(*rel)};
}

}  // namespace velmora
