#pragma once
// INI profile files: read and write one key of one section.
//
// File form: bracketed section lines ("[编辑框]"), one key=value line per key,
// GBK text, CR LF or LF line ends. Lines starting with ';' or '#' are
// comments; blank lines and lines without '=' are kept but mean nothing.
// Section and key names match without regard to ASCII letter case (GBK
// double-byte characters match exactly). Blanks around a section name, a key
// and a value are not part of them, so "key = value" written by hand reads as
// "value". The value runs from the first '=' to the line end, so it may hold
// '=' itself. The first section of a name and the first key of a name in it
// are the ones read and written.
//
// Functions report by result and never throw; safe from any thread, but two
// writers of one file at once may lose one of the writes.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs_path.h"
#include "platform/text.h"

namespace velmora {

// --- On profile text in memory -------------------------------------------

// The value of `key` in `section` of `content`; empty when the section or
// the key is missing.
Text profileValue(std::string_view content, std::string_view section, std::string_view key);

// `content` with key=value written into `section`: an existing line of the
// key is replaced in place, otherwise the line is added after the last
// non-blank line of the section, or the section is appended at the end.
// Every other line is kept byte for byte; new lines use the line end that
// the content already uses (CR LF when it has none). nullopt when the
// section, key or value cannot be stored (see profileEntryStorable).
std::optional<Bytes> profileWithValue(std::string_view content, std::string_view section,
                                      std::string_view key, std::string_view value);

// False when writing the entry would break the file or could not be read
// back: an empty section or key, a line end or NUL byte anywhere, ']' in the
// section or a GBK character cut off at its end, '=' in the key or a key
// starting with '[', ';' or '#'.
bool profileEntryStorable(std::string_view section, std::string_view key, std::string_view value);

// Every value of `content`, parsed once: a reader of many keys pays for one
// pass over the file instead of one per key, and keeps only the entries
// (not a record per line). value() answers as profileValue does.
class ProfileIndex {
public:
    ProfileIndex() = default;
    explicit ProfileIndex(std::string_view content);
    Text value(std::string_view section, std::string_view key) const;

private:
    // By section and key, both folded as names match, joined by a line
    // feed (which neither may hold).
    std::unordered_map<std::string, Text> values_;
};

// --- On files (file-system names, see platform/fs_path.h) ---------------
//
// A settings file is a small file of its own: one larger than
// kMaxProfileBytes is refused whole (read as empty, never rewritten), so that
// nobody who can write it makes a reader hold a file of any size.
inline constexpr size_t kMaxProfileBytes = size_t{1} << 20;

// The whole file, parsed: `error` is 0, or the errno of the failure
// (ENOENT: no file; EFBIG: larger than kMaxProfileBytes; EINVAL: not a
// regular file).
struct ProfileFile {
    int error = 0;
    ProfileIndex index;
};
ProfileFile readProfileFile(const FsPath& localFile);
//
// Only a regular file (or a link to one) is a settings file. Anything else
// in its place, a folder, a FIFO or a device, is refused at once, never
// waited on: it reads as empty and is never written to nor replaced.

// The value of `key` in `section` of the file; empty when the file, the
// section or the key is missing or the file cannot be read. Values of any
// length come back whole.
Text readProfileString(const FsPath& localFile, std::string_view section, std::string_view key);

// Writes key=value into `section` of the file, creating the file (mode 0600)
// and the section as needed. The file is replaced atomically (temporary file
// in the same folder, fsync, rename) and keeps its permission bits. False
// when the entry is not storable, the folder is missing or unwritable, or an
// existing file cannot be read or is not a regular file; the file (or what
// stands in its place) is then untouched.
bool writeProfileString(const FsPath& localFile, std::string_view section, std::string_view key,
                        std::string_view value);

}  // namespace velmora
