#include "stats/stats_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "platform/unique_fd.h"

namespace velmora {
namespace {

constexpr std::string_view kMagic = "velmora-update-stats 1";
constexpr std::string_view kFileName = "update-stats.txt";
constexpr size_t kMaxFileBytes = size_t{64} << 20;
constexpr const char* kHex = "0123456789ABCDEF";

void appendName(std::string& out, std::string_view name) {
    if (name.empty()) {
        out += '%';
        return;
    }
    for (unsigned char c : name) {
        if (c < '!' || c > '~' || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

void appendNumbers(std::string& out, std::initializer_list<uint64_t> numbers) {
    for (uint64_t n : numbers) {
        out += ' ';
        out += std::to_string(n);
    }
    out += '\n';
}

void appendSection(std::string& out, const DayCounts& counts) {
    if (counts.unknownProjects) {
        out += "u";
        appendNumbers(out, {counts.unknownProjects});
    }
    for (const auto& [name, c] : counts.projects) {
        out += "p ";
        appendName(out, name);
        appendNumbers(out, {c.queries[0], c.queries[1], c.queries[2], c.queries[3], c.gxwjBytes, c.unknownKey});
    }
    for (const auto& [name, c] : counts.files) {
        out += "f ";
        appendName(out, name);
        appendNumbers(out, {c.whole, c.ranges, c.notModified, c.bytes, c.finished});
    }
}

uint32_t crcOf(std::string_view bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt: feed large inputs in pieces.
    while (!bytes.empty()) {
        const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
        bytes.remove_prefix(n);
    }
    return static_cast<uint32_t>(crc);
}

std::string crcText(uint32_t crc) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", crc);
    return buf;
}

// --- reading ---

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return fields;
}

bool parseNumber(std::string_view text, uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseName(std::string_view text, std::string& out) {
    out.clear();
    if (text == "%") return true;
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            const unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
            // One spelling per name: what may stand as itself must.
            if (b >= '!' && b <= '~' && b != '%') return false;
            out += static_cast<char>(b);
            i += 2;
        } else if (c < '!' || c > '~') {
            return false;
        } else {
            out += static_cast<char>(c);
        }
    }
    return true;
}

class Decoder {
public:
    Decoder(StatsHistory& out, std::string* why) : out_(out), why_(why) {}

    bool run(std::string_view bytes) {
        if (bytes.size() > kMaxFileBytes) return fail("larger than 64 MiB");
        const size_t firstEnd = bytes.find('\n');
        if (firstEnd == std::string_view::npos || bytes.substr(0, firstEnd) != kMagic) {
            return fail("not a statistics file (its first line is not \"" + std::string(kMagic) + "\")");
        }
        // The end line: the last line of the file, and nothing after it.
        if (bytes.back() != '\n') return fail("cut short (no end line)");
        const size_t endStart = bytes.rfind('\n', bytes.size() - 2) + 1;
        const std::string_view endLine = bytes.substr(endStart, bytes.size() - 1 - endStart);
        if (endLine.substr(0, 4) != "end " || endStart <= firstEnd) return fail("cut short (no end line)");
        if (endLine.substr(4) != crcText(crcOf(bytes.substr(0, endStart)))) {
            return fail("damaged (its check sum does not match)");
        }
        std::string_view body = bytes.substr(firstEnd + 1, endStart - firstEnd - 1);
        lineNumber_ = 1;
        while (!body.empty()) {
            const size_t nl = body.find('\n');
            ++lineNumber_;
            if (!line(body.substr(0, nl))) return false;
            body.remove_prefix(nl + 1);
        }
        if (!sawTotal_) return fail("damaged (no total section)");
        return true;
    }

private:
    bool fail(const std::string& why) {
        if (why_) *why_ = why;
        return false;
    }
    bool bad(const std::string& what) { return fail("damaged (line " + std::to_string(lineNumber_) + ": " + what + ")"); }

    bool line(std::string_view text) {
        const std::vector<std::string_view> f = splitFields(text);
        const std::string_view kind = f[0];
        if (kind == "total") {
            if (f.size() != 1 || sawTotal_) return bad("a second total section");
            sawTotal_ = true;
            return startSection(&out_.total);
        }
        if (kind == "day") {
            std::optional<DayNumber> day;
            if (f.size() != 2 || !(day = parseDayText(f[1]))) return bad("not a date");
            if (!sawTotal_) return bad("a day before the total section");
            if (lastDay_ && *day <= *lastDay_) return bad("days out of order");
            lastDay_ = day;
            return startSection(&out_.days[*day]);
        }
        if (!section_) return bad("a record outside a section");
        if (kind == "u") {
            if (f.size() != 2 || sawUnknown_) return bad("a second count of unknown projects");
            sawUnknown_ = true;
            return parseNumber(f[1], section_->unknownProjects) || bad("not a number");
        }
        if (kind == "p" || kind == "f") {
            const size_t counts = kind == "p" ? 6 : 5;
            if (f.size() != 2 + counts) return bad("wrong number of fields");
            std::string name;
            if (!parseName(f[1], name)) return bad("a badly written name");
            uint64_t v[6] = {};
            for (size_t i = 0; i < counts; ++i) {
                if (!parseNumber(f[2 + i], v[i])) return bad("not a number");
            }
            if (kind == "p") {
                if (!section_->projects.try_emplace(name).second) return bad("a project named twice");
                ProjectCounts& c = section_->projects[name];
                c.queries = {v[0], v[1], v[2], v[3]};
                c.gxwjBytes = v[4];
                c.unknownKey = v[5];
            } else {
                if (!section_->files.try_emplace(name).second) return bad("a file named twice");
                section_->files[name] = FileCounts{v[0], v[1], v[2], v[3], v[4]};
            }
            return true;
        }
        return bad("an unknown record");
    }

    bool startSection(DayCounts* section) {
        section_ = section;
        sawUnknown_ = false;
        return true;
    }

    StatsHistory& out_;
    std::string* why_;
    size_t lineNumber_ = 0;
    bool sawTotal_ = false;
    bool sawUnknown_ = false;
    std::optional<DayNumber> lastDay_;
    DayCounts* section_ = nullptr;
};

bool writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string errorText(int err) { return std::strerror(err); }

std::string localStamp() {
    const time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &t);
    return buf;
}

}  // namespace

FsPath statsFileBeside(const FsPath& tableFile) {
    std::string folder = folderOf(tableFile.str());
    if (folder.back() != '/') folder += '/';
    return FsPath(folder + std::string(kFileName));
}

std::string encodeStatsFile(const StatsHistory& history) {
    std::string out;
    out.append(kMagic).append("\ntotal\n");
    appendSection(out, history.total);
    for (const auto& [day, counts] : history.days) {
        out.append("day ").append(dayText(day)).append("\n");
        appendSection(out, counts);
    }
    const std::string crc = crcText(crcOf(out));
    out.append("end ").append(crc).append("\n");
    return out;
}

bool decodeStatsFile(std::string_view bytes, StatsHistory& out, std::string* why) {
    out = StatsHistory{};
    return Decoder(out, why).run(bytes);
}

StatsFileRead readStatsFile(const FsPath& file) {
    StatsFileRead r;
    // O_NONBLOCK: a FIFO put in its place is never waited on.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return r;
        r.state = StatsFileState::Unusable;
        r.why = errno == ELOOP ? "a symbolic link" : "unreadable (" + errorText(errno) + ")";
        return r;
    }
    r.state = StatsFileState::Unusable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        r.why = "not a regular file";
        return r;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        r.why = "larger than 64 MiB";
        return r;
    }
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.why = "unreadable (" + errorText(errno) + ")";
            return r;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kMaxFileBytes) {
            r.why = "larger than 64 MiB";
            return r;
        }
    }
    if (!decodeStatsFile(bytes, r.history, &r.why)) {
        r.history = StatsHistory{};
        return r;
    }
    r.state = StatsFileState::Loaded;
    return r;
}

StatsFileOpen openStatsFile(const FsPath& file) {
    StatsFileOpen o;
    StatsFileRead r = readStatsFile(file);
    if (r.state == StatsFileState::Loaded) o.history = std::move(r.history);
    if (r.state != StatsFileState::Unusable) return o;
    const std::string stem = file.str() + ".damaged-" + localStamp();
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            o.setAsideAs = FsPath(aside);
            o.message = "statistics file " + file.str() + " is " + r.why + "; set aside as " + aside +
                        ", counting starts afresh";
            return o;
        }
        if (errno != EEXIST) break;
    }
    o.message = "statistics file " + file.str() + " is " + r.why + " and could not be set aside (" +
                errorText(errno) + "); counting starts afresh";
    return o;
}

bool writeStatsFile(const FsPath& file, const StatsHistory& history, std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = what + " (" + errorText(errno) + ")";
        return false;
    };
    const std::string bytes = encodeStatsFile(history);
    std::string temp = file.str() + ".tmp-XXXXXX";
    // mkostemp creates the file with mode 0600 and O_EXCL.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return fail("cannot create " + temp);
    bool ok = ::fchmod(fd.get(), 0600) == 0 && writeFully(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
        return fail("cannot write " + file.str());
    }
    // The rename itself lasts once the folder is synced; a folder that cannot
    // be synced does not undo the save.
    UniqueFd dir(::open(folderOf(file.str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return true;
}

}  // namespace velmora
