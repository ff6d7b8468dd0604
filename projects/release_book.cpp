/*
 * Writes and reads the release history as line-based text: a header line, then per project a
 * "project" line with its hex-encoded name and next release number, its "release" lines and at
 * most one "staged" line, and a closing "end" line. Byte strings are written as lower-case hex,
 * with "-" for empty, so no field holds a space or newline and fieldsOf can split on single
 * spaces. parse checks each line's shape and its numbers against the project it follows, and
 * reports the first problem with its line number through `why`; neededFiles lists the digests
 * whose stored files the history still uses.
 */
#include "projects/release_book.h"

#include <charconv>

namespace velmora {
namespace {

// parse compares the first line with this exactly, so changing it makes every existing history
// unreadable.
constexpr std::string_view kHeader = "velmora-releases 1";
// A cut file lacks this line, which is how parse tells a truncated history from a complete one.
constexpr std::string_view kEnd = "end";

// Two lower-case digits per byte, and "-" for the empty string so that no field is empty and a
// line keeps its field count. Example: "A" (0x41) gives "41".
std::string hexOf(std::string_view bytes) {
    if (bytes.empty()) return "-";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Inverse of hexOf: "-" gives the empty string; an empty, odd-length or upper-case field gives
// nullopt.
std::optional<std::string> bytesOfHex(std::string_view hex) {
    if (hex == "-") return std::string();
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

template <typename Int>
std::optional<Int> numberOf(std::string_view text) {
    Int value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

bool isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (hexDigit(c) < 0) return false;
    }
    return true;
}

// Splits on every single space; two spaces in a row give an empty field, and an empty line gives
// one empty field, so f[0] always exists for parse.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t blank = line.find(' ', start);
        out.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    return out;
}

// number time source size sha flag version address, from `at` on.
std::string releaseFields(const Release& r) {
    // Eight fields; releaseOf reads them back in this order, so both must change together.
    return std::to_string(r.number) + ' ' + std::to_string(r.time) + ' ' + std::string(sourceName(r.source)) + ' ' +
           std::to_string(r.values.size) + ' ' + r.values.sha256 + ' ' + hexOf(r.values.flag) + ' ' +
           hexOf(r.values.version) + ' ' + hexOf(r.values.address);
}

std::optional<Release> releaseOf(const std::vector<std::string_view>& f, size_t at) {
    // Exactly eight fields from `at` on: `at` is 1 for a release line and 2 for a staged line,
    // after its percent.
    if (f.size() != at + 8) return std::nullopt;
    Release r;
    std::optional<uint64_t> number = numberOf<uint64_t>(f[at]);
    std::optional<int64_t> time = numberOf<int64_t>(f[at + 1]);
    std::optional<ReleaseSource> source = sourceNamed(f[at + 2]);
    std::optional<uint64_t> size = numberOf<uint64_t>(f[at + 3]);
    std::optional<std::string> flag = bytesOfHex(f[at + 5]);
    std::optional<std::string> version = bytesOfHex(f[at + 6]);
    std::optional<std::string> address = bytesOfHex(f[at + 7]);
    // Every field is checked before any is stored; the digest must be 64 hex characters even for a
    // release with size 0.
    if (!number || !time || !source || !size || !isDigest(f[at + 4]) || !flag || !version || !address) {
        return std::nullopt;
    }
    r.number = *number;
    r.time = *time;
    r.source = *source;
    r.values = {*flag, *version, *address, *size, std::string(f[at + 4])};
    return r;
}

}  // namespace

// These names are what the file holds; sourceNamed finds a source only by them, so renaming one
// breaks older histories.
std::string_view sourceName(ReleaseSource source) {
    switch (source) {
    case ReleaseSource::Window:
        return "window";
    case ReleaseSource::Command:
        return "command";
    case ReleaseSource::Rollback:
        return "rollback";
    case ReleaseSource::Staged:
        return "staged";
    case ReleaseSource::Table:
        return "table";
    }
    return "command";
}

std::optional<ReleaseSource> sourceNamed(std::string_view name) {
    for (ReleaseSource s : {ReleaseSource::Window, ReleaseSource::Command, ReleaseSource::Rollback,
                            ReleaseSource::Staged, ReleaseSource::Table}) {
        if (sourceName(s) == name) return s;
    }
    return std::nullopt;
}

void ProjectReleases::append(Release release) {
    history.push_back(std::move(release));
    // Drops the oldest entries from the front, so at most kKeptReleases remain, still in append
    // order.
    if (history.size() > kKeptReleases) history.erase(history.begin(), history.end() - kKeptReleases);
}

std::string ReleaseBook::serialize() const {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [name, p] : projects) {
        // Release and staged lines follow their project line, because parse attaches them to the
        // last project line it read.
        out += "project " + hexOf(name) + ' ' + std::to_string(p.nextNumber) + '\n';
        for (const Release& r : p.history) out += "release " + releaseFields(r) + '\n';
        if (p.staged) out += "staged " + std::to_string(p.staged->percent) + ' ' + releaseFields(p.staged->release) + '\n';
    }
    out += kEnd;
    out += '\n';
    return out;
}

// `why` must point to a string, since every failure writes to it.
std::optional<ReleaseBook> ReleaseBook::parse(std::string_view text, std::string* why) {
    ReleaseBook book;
    ProjectReleases* current = nullptr;
    bool ended = false;
    size_t lineNumber = 0;
    auto bad = [&](const std::string& what) {
        *why = "line " + std::to_string(lineNumber) + ": " + what;
        return std::nullopt;
    };
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) return bad("no end of line (the file is cut)");
        const std::string_view line = text.substr(start, newline - start);
        start = newline + 1;
        ++lineNumber;
        if (ended) return bad("text after the end");
        if (lineNumber == 1) {
            if (line != kHeader) return bad("not a release history");
            continue;
        }
        if (line == kEnd) {
            ended = true;
            continue;
        }
        const std::vector<std::string_view> f = fieldsOf(line);
        if (f[0] == "project") {
            if (f.size() != 3) return bad("a project line takes a name and a number");
            std::optional<std::string> name = bytesOfHex(f[1]);
            std::optional<uint64_t> next = numberOf<uint64_t>(f[2]);
            // A next number of 0 is refused; example: next 3 allows releases numbered 0, 1 and 2
            // below.
            if (!name || !next || *next == 0) return bad("a damaged project line");
            if (book.projects.count(*name)) return bad("a project named twice");
            current = &book.projects[*name];
            current->nextNumber = *next;
        } else if (f[0] == "release") {
            std::optional<Release> r = releaseOf(f, 1);
            // A release before any project line has no project to join and fails.
            if (!current || !r) return bad("a damaged release line");
            if (r->number >= current->nextNumber) return bad("a release numbered beyond its project's count");
            // The same bound append keeps: more than kKeptReleases lines for one project are
            // refused.
            if (current->history.size() >= kKeptReleases) return bad("more releases than are kept");
            current->history.push_back(std::move(*r));
        } else if (f[0] == "staged") {
            // f.size() is tested before f[1] is read; a second staged line for one project fails.
            if (!current || f.size() < 2 || current->staged) return bad("a damaged staged line");
            std::optional<int> percent = numberOf<int>(f[1]);
            std::optional<Release> r = releaseOf(f, 2);
            if (!percent || *percent < 1 || *percent > 100 || !r) return bad("a damaged staged line");
            if (r->number >= current->nextNumber) return bad("a release numbered beyond its project's count");
            current->staged = StagedRelease{std::move(*r), *percent};
        } else {
            return bad("an unknown line");
        }
    }
    // Reached only for empty text: non-empty text without a newline already failed inside the
    // loop.
    if (lineNumber == 0) {
        *why = "an empty file";
        return std::nullopt;
    }
    if (!ended) {
        *why = "no end line (the file is cut)";
        return std::nullopt;
    }
    return book;
}

// Releases with size 0 need no stored file; the set keeps one entry per digest even when several
// releases share it.
std::set<std::string> ReleaseBook::neededFiles() const {
    std::set<std::string> out;
    for (const auto& [name, p] : projects) {
        for (const Release& r : p.history) {
            if (r.values.size > 0) out.insert(r.values.sha256);
        }
        if (p.staged && p.staged->release.values.size > 0) out.insert(p.staged->release.values.sha256);
    }
    return out;
}

}  // namespace velmora
