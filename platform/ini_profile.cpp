#include "platform/ini_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/file_beside.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace velmora {
namespace {

// A GBK lead byte starts a two-byte character whose second byte may be any
// of 0x40..0xFE, the range of '[', ']', '\\' and the ASCII letters.
bool isLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal ignoring ASCII letter case, stepping over GBK characters whole so a
// trail byte that looks like a letter is compared exactly.
bool namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (isLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            ++i;
            continue;
        }
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// Position of the first `c` (an ASCII byte) that is not inside a GBK character.
size_t findAscii(std::string_view s, char c) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == c) return i;
        if (isLeadByte(static_cast<unsigned char>(s[i]))) ++i;
    }
    return std::string_view::npos;
}

enum class LineKind { Other, Section, Entry };

struct Line {
    size_t begin = 0;       // first byte of the line
    size_t end = 0;         // one past its last byte, before the line end
    size_t next = 0;        // first byte of the following line
    LineKind kind = LineKind::Other;
    std::string_view name;  // section name or key
    std::string_view value; // entry value
    bool blank = false;
};

Line classify(std::string_view content, size_t begin, size_t end, size_t next) {
    Line line;
    line.begin = begin;
    line.end = end;
    line.next = next;
    std::string_view text = content.substr(begin, end - begin);
    std::string_view body = trimBlanks(text);
    if (body.empty()) {
        line.blank = true;
        return line;
    }
    if (body.front() == ';' || body.front() == '#') return line;
    if (body.front() == '[') {
        std::string_view inner = body.substr(1);
        size_t close = findAscii(inner, ']');
        if (close != std::string_view::npos) inner = inner.substr(0, close);
        line.kind = LineKind::Section;
        line.name = trimBlanks(inner);
        return line;
    }
    size_t eq = body.find('=');  // '=' is below every GBK byte
    if (eq == std::string_view::npos) return line;
    line.kind = LineKind::Entry;
    line.name = trimBlanks(body.substr(0, eq));
    line.value = trimBlanks(body.substr(eq + 1));
    return line;
}

std::vector<Line> splitLines(std::string_view content) {
    std::vector<Line> lines;
    // A UTF-8 byte order mark left by an editor belongs to no line.
    size_t pos = content.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
        size_t end = nl == std::string_view::npos ? content.size() : nl;
        if (end > pos && content[end - 1] == '\r') --end;
        lines.push_back(classify(content, pos, end, next));
        pos = next;
    }
    return lines;
}

// What ends the last line of `content` when it has no line feed: a lone CR
// (an editor stopped half-way through CR LF) only needs its LF, anything
// else the file's own line end. Without it a new line would join the last.
std::string_view closingLineEnd(std::string_view content, std::string_view eol) {
    if (content.empty() || content.back() == '\n') return {};
    return content.back() == '\r' ? "\n" : eol;
}

// True when no GBK character is cut off at the end: a lone lead byte there
// would swallow the ']' written after a section name.
bool endsOnCharacter(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (isLeadByte(static_cast<unsigned char>(s[i]))) {
            if (i + 1 == s.size()) return false;
            ++i;
        }
    }
    return true;
}

std::string_view lineEndOf(std::string_view content) {
    size_t nl = content.find('\n');
    if (nl == std::string_view::npos) return "\r\n";
    return (nl > 0 && content[nl - 1] == '\r') ? "\r\n" : "\n";
}

// Reads the whole file; 0 on success, else the errno of the failure
// (EINVAL when something other than a regular file is in the file's place).
// The open does not wait: a FIFO with no writer would hold a blocking open,
// and a read of it or of a device may never end, so the file is opened
// non-blocking, refused unless fstat shows a regular file, and only then
// read as usual. `mode` receives the file's permission bits.
int readWholeFile(const FsPath& path, Bytes& out, mode_t& mode) {
    out.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) return EFBIG;
    mode = st.st_mode & 07777;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer, static_cast<size_t>(n));
        // A file that grows while it is read is held to the same bound.
        if (out.size() > kMaxProfileBytes) return EFBIG;
    }
}

// Replaces the file with `bytes`: a temporary file beside it, fsync, rename,
// so a crash leaves either the old or the new settings, never half of them.
// Both go through the folder's descriptor, the temporary file is new
// (O_EXCL, never through a link) and the rename stays in that folder, so
// whoever else can write the folder cannot send the write elsewhere.
bool replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string why;
    UniqueFd folder = openFolderBeside(folderOfPath(path), &why);
    if (!folder.valid()) return false;
    const std::string name = nameInPath(path);
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = name + ".";
        for (int i = 0; i < 6; ++i) temp += kLetters[random() % (sizeof kLetters - 1)];
        int error = 0;
        UniqueFd fd = openFileAt(folder.get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0600, path, &why, &error);
        if (!fd.valid()) {
            if (error == EEXIST) continue;
            return false;
        }
        bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
        if (::close(fd.release()) != 0) ok = false;
        if (ok && ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) ok = false;
        if (!ok) ::unlinkat(folder.get(), temp.c_str(), 0);
        return ok;
    }
    return false;
}

}  // namespace

bool profileEntryStorable(std::string_view section, std::string_view key, std::string_view value) {
    auto hasBreak = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    section = trimBlanks(section);
    key = trimBlanks(key);
    if (section.empty() || key.empty()) return false;
    if (hasBreak(section) || hasBreak(key) || hasBreak(value)) return false;
    if (findAscii(section, ']') != std::string_view::npos || !endsOnCharacter(section)) return false;
    if (key.find('=') != std::string_view::npos) return false;
    if (key.front() == '[' || key.front() == ';' || key.front() == '#') return false;
    return true;
}

Text profileValue(std::string_view content, std::string_view section, std::string_view key) {
    section = trimBlanks(section);
    key = trimBlanks(key);
    bool inSection = false;
    for (const Line& line : splitLines(content)) {
        if (line.kind == LineKind::Section) {
            // Only the first section of the name counts, as for writes.
            if (inSection) return Text();
            inSection = namesEqual(line.name, section);
        } else if (inSection && line.kind == LineKind::Entry && namesEqual(line.name, key)) {
            return Text(line.value);
        }
    }
    return Text();
}

std::optional<Bytes> profileWithValue(std::string_view content, std::string_view section,
                                      std::string_view key, std::string_view value) {
    if (!profileEntryStorable(section, key, value)) return std::nullopt;
    section = trimBlanks(section);
    key = trimBlanks(key);
    const std::string_view eol = lineEndOf(content);
    Bytes entry;
    entry.append(key).append("=").append(value);

    std::vector<Line> lines = splitLines(content);
    size_t sectionLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == LineKind::Section && namesEqual(lines[i].name, section)) {
            sectionLine = i;
            break;
        }
    }

    Bytes out;
    if (sectionLine == lines.size()) {
        out.assign(content);
        out.append(closingLineEnd(content, eol));
        out.append("[").append(section).append("]").append(eol);
        out.append(entry).append(eol);
        return out;
    }

    size_t lastFilled = sectionLine;
    for (size_t i = sectionLine + 1; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.kind == LineKind::Section) break;
        if (line.kind == LineKind::Entry && namesEqual(line.name, key)) {
            out.assign(content.substr(0, line.begin));
            out.append(entry);
            out.append(content.substr(line.end));
            return out;
        }
        if (!line.blank) lastFilled = i;
    }

    // Add the key after the section's last non-blank line, so the blank lines
    // that separate it from the next section stay after it.
    const Line& after = lines[lastFilled];
    out.assign(content.substr(0, after.next));
    out.append(closingLineEnd(out, eol));  // that line may have had no line end
    out.append(entry).append(eol);
    out.append(content.substr(after.next));
    return out;
}

namespace {

// A name as names match: ASCII letters lowered, GBK characters kept whole
// (a trail byte that looks like a letter stays as it is).
std::string foldedName(std::string_view name) {
    std::string out(name);
    for (size_t i = 0; i < out.size(); ++i) {
        if (isLeadByte(static_cast<unsigned char>(out[i])) && i + 1 < out.size()) {
            ++i;
            continue;
        }
        out[i] = asciiLower(out[i]);
    }
    return out;
}

std::string indexKey(std::string_view section, std::string_view key) {
    return foldedName(trimBlanks(section)) + '\n' + foldedName(trimBlanks(key));
}

}  // namespace

ProfileIndex::ProfileIndex(std::string_view content) {
    std::unordered_map<std::string, bool> sectionsSeen;
    std::string section;
    bool reading = false;  // inside the first section of its name
    size_t pos = content.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (pos < content.size()) {
        const size_t nl = content.find('\n', pos);
        const size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
        size_t end = nl == std::string_view::npos ? content.size() : nl;
        if (end > pos && content[end - 1] == '\r') --end;
        const Line line = classify(content, pos, end, next);
        pos = next;
        if (line.kind == LineKind::Section) {
            section = foldedName(line.name);
            // Only the first section of a name counts, as for profileValue.
            reading = sectionsSeen.try_emplace(section, true).second;
        } else if (reading && line.kind == LineKind::Entry) {
            values_.try_emplace(section + '\n' + foldedName(line.name), Text(line.value));
        }
    }
}

Text ProfileIndex::value(std::string_view section, std::string_view key) const {
    const auto it = values_.find(indexKey(section, key));
    return it == values_.end() ? Text() : it->second;
}

ProfileFile readProfileFile(const FsPath& localFile) {
    ProfileFile out;
    Bytes content;
    mode_t mode = 0;
    out.error = readWholeFile(localFile, content, mode);
    if (out.error == 0) out.index = ProfileIndex(content);
    return out;
}

Text readProfileString(const FsPath& localFile, std::string_view section,
                       std::string_view key) {
    Bytes content;
    mode_t mode = 0;
    if (readWholeFile(localFile, content, mode) != 0) return Text();
    return profileValue(content, section, key);
}

bool writeProfileString(const FsPath& localFile, std::string_view section,
                        std::string_view key, std::string_view value) {
    if (localFile.empty() || !profileEntryStorable(section, key, value)) return false;
    Bytes content;
    mode_t mode = 0600;
    int err = readWholeFile(localFile, content, mode);
    // Never replace a file that could not be read, nor a folder, FIFO or
    // device standing where the file belongs.
    if (err != 0 && err != ENOENT) return false;
    std::optional<Bytes> updated = profileWithValue(content, section, key, value);
    if (!updated) return false;
    if (err == 0 && *updated == content) return true;
    return replaceFile(localFile.str(), *updated, mode);
}

}  // namespace velmora
