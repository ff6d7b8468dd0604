/*
 * Writes and reads the statistics file. Its first line is the magic, then come a total section and
 * day sections in rising order, each made of u, p and f records with percent-escaped names, and
 * the last line is "end" with the CRC-32 of every byte before it. writeStatsFile saves through a
 * locked temporary file that is synced and renamed over the target; removeStatsLeftovers deletes
 * temporaries whose lock nobody holds. readStatsFile streams the file through Decoder, which keeps
 * only the names the filter accepts. openStatsFile renames an unusable file aside so that counting
 * can start afresh.
 */
#include "stats/stats_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "platform/clock.h"
#include "platform/file_beside.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace velmora {
namespace {

// The first line must equal this exactly; anything else is fatal.
constexpr std::string_view kMagic = "velmora-update-stats 1";
constexpr std::string_view kFileName = "update-stats.txt";
// The cap is checked twice: against fstat before reading, and against the bytes actually fed to
// the Decoder.
constexpr size_t kMaxFileBytes = size_t{64} << 20;
constexpr const char* kHex = "0123456789ABCDEF";

// An empty name is written as a lone "%", which no nonempty name can produce, since a literal %
// always becomes %25. Spaces and every byte outside '!'..'~' become uppercase %XX ("a b" gives
// "a%20b"), so a name never holds a space and fields split cleanly on single spaces.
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

// Each number gets a leading space and the line a final newline: "p name" plus six numbers gives
// "p name 1 2 3 4 5 6\n".
void appendNumbers(std::string& out, std::initializer_list<uint64_t> numbers) {
    for (uint64_t n : numbers) {
        out += ' ';
        out += std::to_string(n);
    }
    out += '\n';
}

// The u line is written only when nonzero; reading leaves the count at zero when it is absent. The
// field order must match record(): four queries, gxwjBytes, unknownKey for p; whole, ranges,
// notModified, bytes, finished for f.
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
        // The chunks chain through crc, so the result equals the sum over the whole input at once.
        const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
        bytes.remove_prefix(n);
    }
    return static_cast<uint32_t>(crc);
}

std::string crcText(uint32_t crc) {
    char buf[16];
    // Eight lowercase hex digits; finish compares the text exactly, so "END" text in uppercase or
    // without leading zeros fails.
    std::snprintf(buf, sizeof buf, "%08x", crc);
    return buf;
}

// --- reading ---

bool parseNumber(std::string_view text, uint64_t& out) {
    // One spelling per number: "007" and "" are rejected, "0" is taken; signs, trailing bytes and
    // values above uint64_t also fail.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Uppercase only, matching kHex, so "%2a" is not a valid escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A lone "%" is the empty name. A % needs two hex digits after it ("ab%4" fails), and an escape of
// a byte that may stand as itself ("%41" for A) is rejected, so each name has exactly the spelling
// appendName gives it.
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

// Reads a file line by line as its bytes come, keeping only the records of
// names `keep_` wants: what reading costs is the counts kept, whatever the
// file holds. The first fault in the records is remembered and reported
// once the whole file is seen, so that a file cut short or changed says so
// before any record it breaks.
class Decoder {
public:
    // Keeps references: the history and the filter must outlive the Decoder.
    Decoder(StatsHistory& out, const StatsNameFilter& keep) : out_(out), keep_(keep) {}

    // Takes the next bytes of the file.
    void feed(std::string_view bytes) {
        // After a fatal fault, later bytes are ignored.
        if (fatal_) return;
        size_ += bytes.size();
        // size_ adds up every feed, so one big feed from decodeStatsFile meets the same cap as
        // chunked reads.
        if (size_ > kMaxFileBytes) {
            fatal_ = "larger than 64 MiB";
            return;
        }
        while (!bytes.empty()) {
            const size_t nl = bytes.find('\n');
            // A piece runs up to and including the next newline, or is the rest of the bytes when
            // there is none; the CRC takes every byte, newlines included, in file order.
            const std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
            bytes.remove_prefix(piece.size());
            crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
            // The limit leaves room for the newline. Once a line overflows, its bytes are dropped
            // up to its newline, and longLine_ keeps later pieces of it out.
            if (line_.size() + piece.size() > kMaxLineBytes + 1) {
                longLine_ = true;
                line_.clear();
            } else if (!longLine_) {
                line_.append(piece);
            }
            // A line without its newline yet waits for the next feed.
            if (piece.back() != '\n') continue;
            if (longLine_) {
                ++lineNumber_;
                // A long line after the end line also marks the file as cut.
                afterEnd_ = endSeen_;
                badOnce("a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
                longLine_ = false;
            } else {
                // Drops the newline before the line is handled.
                line_.pop_back();
                lineDone(line_);
                line_.clear();
            }
            // Now the CRC of every byte up to and including this line's newline: when the next
            // line is "end ...", this is the sum encodeStatsFile computed over the bytes before
            // it.
            crcBeforeLine_ = crc_;
            if (fatal_) return;
        }
    }

    // After the last bytes: true when the file was whole and sound.
    bool finish(std::string* why) {
        auto fail = [&](const std::string& text) {
            if (why) *why = text;
            return false;
        };
        if (fatal_) return fail(*fatal_);
        if (!sawMagic_) return fail(notMagic());
        // A nonempty line_ means the last bytes had no newline.
        if (!line_.empty() || longLine_ || !endSeen_ || afterEnd_) return fail("cut short (no end line)");
        if (endText_ != crcText(endCrc_)) return fail("damaged (its check sum does not match)");
        if (fault_) return fail(*fault_);
        if (!sawTotal_) return fail("damaged (no total section)");
        return true;
    }

    uint64_t dropped() const { return dropped_; }

private:
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    static std::string notMagic() {
        return "not a statistics file (its first line is not \"" + std::string(kMagic) + "\")";
    }

    // sawMagic_ stays false only when no whole line came, so an empty file is reported as not a
    // statistics file; a wrong first line is fatal and finish reports it first.
    void lineDone(std::string_view text) {
        ++lineNumber_;
        if (lineNumber_ == 1) {
            if (text != kMagic) fatal_ = notMagic();
            sawMagic_ = true;
            return;
        }
        // Only the last line may be the end line: one followed by more
        // lines makes the file one that was not written whole.
        afterEnd_ = endSeen_;
        if (text.substr(0, 4) == "end ") {
            endSeen_ = true;
            afterEnd_ = false;
            endCrc_ = static_cast<uint32_t>(crcBeforeLine_);
            endText_.assign(text.substr(4));
            return;
        }
        // After the first fault, records are no longer parsed, but lines are still counted and end
        // lines still noticed.
        if (!fault_) record(text);
    }

    // Keeps only the first fault, with the number of its line.
    void badOnce(const std::string& what) {
        if (!fault_) fault_ = "damaged (line " + std::to_string(lineNumber_) + ": " + what + ")";
    }
    // Returns false so that `return bad(...)` both records the fault and ends record().
    bool bad(const std::string& what) {
        badOnce(what);
        return false;
    }

    bool record(std::string_view text) {
        // An end line seen before means this one follows it: the end line
        // was not the last, which finish() reports as a cut.
        if (endSeen_) return false;
        // Splits on single spaces: "p a 1 2 3 4 5 6" gives eight fields, two spaces in a row give
        // an empty field that no parser accepts, and an empty line gives kind "" and thus an
        // unknown record.
        fields_.clear();
        size_t start = 0;
        while (true) {
            const size_t space = text.find(' ', start);
            fields_.push_back(text.substr(start, space - start));
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
        const std::vector<std::string_view>& f = fields_;
        const std::string_view kind = f[0];
        if (kind == "total") {
            // total must be a bare word and may come only once, before any day.
            if (f.size() != 1 || sawTotal_) return bad("a second total section");
            sawTotal_ = true;
            return startSection(&out_.total);
        }
        if (kind == "day") {
            std::optional<DayNumber> day;
            if (f.size() != 2 || !(day = parseDayText(f[1]))) return bad("not a date");
            if (!sawTotal_) return bad("a day before the total section");
            // Days must rise strictly, so the same day twice is a fault.
            if (lastDay_ && *day <= *lastDay_) return bad("days out of order");
            lastDay_ = day;
            // The day entry is created even when every one of its records is later dropped by the
            // filter.
            return startSection(&out_.days[*day]);
        }
        // section_ stays null until total is seen.
        if (!section_) return bad("a record outside a section");
        if (kind == "u") {
            // One u per section; startSection clears sawUnknown_.
            if (f.size() != 2 || sawUnknown_) return bad("a second count of unknown projects");
            sawUnknown_ = true;
            return parseNumber(f[1], section_->unknownProjects) || bad("not a number");
        }
        if (kind == "p" || kind == "f") {
            const size_t counts = kind == "p" ? 6 : 5;
            if (f.size() != 2 + counts) return bad("wrong number of fields");
            if (!parseName(f[1], name_)) return bad("a badly written name");
            // Sized for p's six counts; f uses the first five.
            uint64_t v[6] = {};
            for (size_t i = 0; i < counts; ++i) {
                if (!parseNumber(f[2 + i], v[i])) return bad("not a number");
            }
            if (kind == "p") {
                // Dropped names are only counted, so a dropped name named twice is not a fault.
                if (!keep_.keepsProject(name_)) {
                    ++dropped_;
                    return true;
                }
                auto [it, fresh] = section_->projects.try_emplace(name_);
                // A kept name may appear once per section.
                if (!fresh) return bad("a project named twice");
                ProjectCounts& c = it->second;
                c.queries = {v[0], v[1], v[2], v[3]};
                c.gxwjBytes = v[4];
                c.unknownKey = v[5];
            } else {
                if (!keep_.keepsFile(name_)) {
                    ++dropped_;
                    return true;
                }
                auto [it, fresh] = section_->files.try_emplace(name_);
                if (!fresh) return bad("a file named twice");
                it->second = FileCounts{v[0], v[1], v[2], v[3], v[4]};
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
    const StatsNameFilter& keep_;
    uint64_t size_ = 0;
    // crc_ starts at zlib's initial value, as in crcOf.
    uLong crc_ = ::crc32(0L, Z_NULL, 0);
    uLong crcBeforeLine_ = crc_;
    std::string line_;      // the line being read (up to kMaxLineBytes)
    bool longLine_ = false; // the line being read is longer: its bytes are not kept
    size_t lineNumber_ = 0;
    bool sawMagic_ = false;
    bool endSeen_ = false;
    bool afterEnd_ = false;  // a line followed the end line
    uint32_t endCrc_ = 0;    // the check sum of the bytes before the end line
    std::string endText_;
    std::optional<std::string> fatal_;  // the file cannot be read on
    std::optional<std::string> fault_;  // the first fault in the records
    bool sawTotal_ = false;
    bool sawUnknown_ = false;
    std::optional<DayNumber> lastDay_;
    DayCounts* section_ = nullptr;
    std::vector<std::string_view> fields_;
    std::string name_;
    uint64_t dropped_ = 0;
};

std::string errorText(int err) { return std::strerror(err); }

// Local time to the second, digits only: year, month, day, then hour, minute, second.
std::string localStamp() {
    const time_t now = std::time(nullptr);
    std::tm t{};
    localTimeOf(now, t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &t);
    return buf;
}

// Shared by temporaryName and removeStatsLeftovers, which finds leftovers by this prefix.
std::string temporaryPrefix(const std::string& name) { return name + ".tmp-"; }

// A fresh name for a temporary file of `name`.
std::string temporaryName(const std::string& name) {
    // Process id, 64 random bits and a process-wide serial make clashes unlikely; O_EXCL at
    // creation still refuses any existing name.
    static std::atomic<uint64_t> serial{0};
    std::random_device random;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%08x%08x-%llu", static_cast<int>(::getpid()), random(), random(),
                  static_cast<unsigned long long>(serial.fetch_add(1)));
    return temporaryPrefix(name) + buf;
}

// Reads the open file `fd` (`shown` in messages) into `r`.
void readOpened(int fd, const std::string& shown, const StatsNameFilter& keep, StatsFileRead& r) {
    (void)shown;
    // Stays Unusable until the very end; on any failure history is cleared, so no partial counts
    // come out.
    r.state = StatsFileState::Unusable;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.why = "unreadable (" + errorText(errno) + ")";
        return;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
        r.why = "larger than 64 MiB";
        return;
    }
    Decoder decoder(r.history, keep);
    std::vector<char> buf(1 << 16);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.why = "unreadable (" + errorText(errno) + ")";
            r.history = StatsHistory{};
            return;
        }
        if (n == 0) break;
        decoder.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (!decoder.finish(&r.why)) {
        r.history = StatsHistory{};
        return;
    }
    // dropped is set only for a file that loaded.
    r.dropped = decoder.dropped();
    r.state = StatsFileState::Loaded;
}

}  // namespace

FsPath statsFileBeside(const FsPath& tableFile) {
    std::string folder = folderOfPath(tableFile.str());
    // Adds the separator only when folderOfPath's result lacks one.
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
    // The CRC covers the magic and every section but not the end line itself, matching
    // crcBeforeLine_ on reading. The decoder requires the day sections in rising order.
    const std::string crc = crcText(crcOf(out));
    out.append("end ").append(crc).append("\n");
    return out;
}

bool decodeStatsFile(std::string_view bytes, StatsHistory& out, std::string* why, const StatsNameFilter& keep) {
    // Cleared before and again on failure, so out holds either the whole file or nothing.
    out = StatsHistory{};
    Decoder decoder(out, keep);
    decoder.feed(bytes);
    if (decoder.finish(why)) return true;
    out = StatsHistory{};
    return false;
}

StatsFileRead readStatsFile(const FsPath& file, const StatsNameFilter& keep) {
    StatsFileRead r;
    std::string why;
    UniqueFd dir = openFolderBeside(folderOfPath(file.str()), &why);
    if (!dir.valid()) {
        // A missing folder or file is no error: r comes back as constructed, with no history.
        if (errno == ENOENT) return r;
        r.state = StatsFileState::Unusable;
        r.why = "unreadable (" + why + ")";
        return r;
    }
    int error = 0;
    UniqueFd fd = openFileAt(dir.get(), nameInPath(file.str()), O_RDONLY, 0, file.str(), &why, &error);
    if (!fd.valid()) {
        if (error == ENOENT) return r;
        r.state = StatsFileState::Unusable;
        // openFileAt's error is mapped: ELOOP is reported as a symbolic link, EINVAL as not a
        // regular file.
        r.why = error == ELOOP ? "a symbolic link" : error == EINVAL ? "not a regular file" : "unreadable (" + errorText(error) + ")";
        return r;
    }
    readOpened(fd.get(), file.str(), keep, r);
    return r;
}

StatsFileOpen openStatsFile(const FsPath& file, const StatsNameFilter& keep) {
    StatsFileOpen o;
    StatsFileRead r = readStatsFile(file, keep);
    if (r.state == StatsFileState::Loaded) {
        o.history = std::move(r.history);
        if (r.dropped > 0) {
            o.message = "statistics file " + file.str() + ": " + std::to_string(r.dropped) +
                        " records of names that are neither projects of the table nor files of the public folder "
                        "were dropped";
        }
    }
    // Missing or loaded ends here; only an unusable file goes on to be set aside.
    if (r.state != StatsFileState::Unusable) return o;
    const std::string name = nameInPath(file.str());
    const std::string stem = name + ".damaged-" + localStamp();
    std::string why;
    UniqueFd dir = openFolderBeside(folderOfPath(file.str()), &why);
    int err = errno;
    // RENAME_NOREPLACE never overwrites an earlier set-aside file: on EEXIST the next try adds
    // "-2", "-3" and so on, up to 100 names; any other error stops the loop.
    for (int n = 1; dir.valid() && n <= 100; ++n) {
        const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
        if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
            o.setAsideAs = FsPath(folderOfPath(file.str()) + "/" + aside);
            o.message = "statistics file " + file.str() + " is " + r.why + "; set aside as " + o.setAsideAs.str() +
                        ", counting starts afresh";
            return o;
        }
        err = errno;
        if (err != EEXIST) break;
    }
    // The unusable file stays where it is; the message names the error of the folder or of the
    // last rename.
    o.message = "statistics file " + file.str() + " is " + r.why + " and could not be set aside (" +
                (dir.valid() ? errorText(err) : why) + "); counting starts afresh";
    return o;
}

bool writeStatsFile(const FsPath& file, const StatsHistory& history, std::string* why) {
    std::string folderWhy;
    UniqueFd dir = openFolderBeside(folderOfPath(file.str()), &folderWhy);
    if (!dir.valid()) {
        if (why) *why = "cannot create a file in " + folderOfPath(file.str()) + " (" + folderWhy + ")";
        return false;
    }
    const std::string name = nameInPath(file.str());
    // Encoded once; both attempts write the same bytes.
    const std::string bytes = encodeStatsFile(history);
    // A crashed save of another process must not be taken for this one's: the
    // temporary file is locked while it is written, and leftovers without a
    // lock are removed (removeStatsLeftovers).
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string temp = temporaryName(name);
        const std::string shown = folderOfPath(file.str()) + "/" + temp;
        std::string openWhy;
        // O_EXCL makes sure the file is new and no one else's.
        UniqueFd fd = openFileAt(dir.get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0600, shown, &openWhy);
        if (!fd.valid()) {
            if (why) *why = "cannot create " + shown + " (" + openWhy + ")";
            return false;
        }
        ::flock(fd.get(), LOCK_EX | LOCK_NB);
        struct stat folder {};
        // Root saving into another user's folder leaves a file that user can
        // use (the service that counts there).
        if (::geteuid() == 0 && ::fstat(dir.get(), &folder) == 0 && folder.st_uid != 0) {
            (void)::fchown(fd.get(), folder.st_uid, folder.st_gid);
        }
        // fchmod sets 0600 whatever the umask; fsync before rename makes the renamed file hold its
        // bytes on disk.
        bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
        int err = ok ? 0 : errno;
        // renameat replaces the target in one step, so a reader sees either the old file or the
        // new one, whole.
        if (ok && ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
            ok = false;
            err = errno;
        }
        // On any failure the temporary file is removed, and the target is left as it was.
        if (!ok) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
            // A cleanup that took the fresh file for a leftover (between its
            // creation and its lock): once more with another name.
            if (err == ENOENT && attempt == 0) continue;
            if (why) *why = "cannot write " + file.str() + " (" + errorText(err) + ")";
            return false;
        }
        // The rename itself lasts once the folder is synced; a folder that
        // cannot be synced does not undo the save.
        ::fsync(dir.get());
        return true;
    }
    return false;
}

int removeStatsLeftovers(const FsPath& file) {
    std::string why;
    UniqueFd dir = openFolderBeside(folderOfPath(file.str()), &why);
    if (!dir.valid()) return 0;
    const std::string prefix = temporaryPrefix(nameInPath(file.str()));
    std::vector<std::string> candidates;
    for (std::string& n : namesInFolder(dir.get())) {
        // Only names strictly longer than the prefix; they are collected first and handled
        // afterwards.
        if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) candidates.push_back(std::move(n));
    }
    int removed = 0;
    for (const std::string& name : candidates) {
        // A save under way holds the lock of its temporary file.
        UniqueFd fd = openFileAt(dir.get(), name, O_RDONLY, 0, name, nullptr);
        if (!fd.valid()) {
            struct stat st {};
            // A link or anything else under such a name is no save's: it goes.
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                ::unlinkat(dir.get(), name.c_str(), 0) == 0) {
                ++removed;
            }
            continue;
        }
        // A lock held elsewhere means a save is under way; the file is kept.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat opened {};
        struct stat named {};
        // The name must still point at the opened file, so a file that took the name after the
        // open is not removed; the lock goes when fd closes.
        if (::fstat(fd.get(), &opened) != 0 ||
            ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            continue;
        }
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
    // The count of names removed; 0 also when the folder cannot be opened.
    return removed;
}

}  // namespace velmora
