/*
 * Implements ReleaseFiles with descriptor-relative calls: every name is resolved against the
 * table's folder descriptor, or against the files folder opened from it for each call. Writes go
 * through replaceAt, which fills a fresh exclusive temporary, gives it its owner, flushes it and
 * renames it over the target. Reads go through readAt, which refuses links, non-regular files and
 * oversized ones. removeLeftovers reads the book to decide which stored update files may be
 * deleted.
 */
#include "projects/release_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/file_beside.h"
#include "platform/write_all.h"
#include "projects/sha256.h"
#include "store/database_file.h"

namespace velmora {
namespace {

constexpr mode_t kFolderMode = 0755;
// A book of every project's releases stays far below this; a larger file is
// no book of ours and is not read into memory.
constexpr off_t kMaxBookBytes = off_t{64} << 20;

// The message for the current errno, so call it before anything else can change errno.
std::string why() { return std::strerror(errno); }

// Six characters, each picked by a byte modulo 62. When getrandom does not fill all six bytes,
// they come from the process id xor the time, shifted five bits further per byte.
std::string randomSuffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string out;
    for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
    return out;
}

// Writes `content` to a fresh "<name>.tmp-XXXXXX" in `dirFd` and renames it
// over `name`, flushed to disk before and after; the temporary file never
// outlives a failure.
bool replaceAt(int dirFd, const std::string& name, std::string_view content, uid_t owner, gid_t group,
               std::string* error) {
    UniqueFd fd;
    std::string tmp;
    // O_EXCL never reuses an existing name: a taken name (EEXIST) is retried with a new suffix up
    // to 100 times, and any other error ends the loop at once.
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        tmp = name + ".tmp-" + randomSuffix();
        fd = UniqueFd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               0600));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) {
        *error = "cannot create a temporary file for " + name + ": " + why();
        return false;
    }
    bool ok = writeAll(fd.get(), content);
    if (ok && (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1))) {
        ok = ::fchown(fd.get(), owner, group) == 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    // Saved before close and rename, which may set errno themselves, so the message can still name
    // a failed write or flush.
    const int fdError = errno;
    // The close comes first in the expression, so the descriptor is closed even after a failed
    // step.
    ok = ::close(fd.release()) == 0 && ok;
    ok = ok && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) == 0;
    if (!ok) {
        *error = "cannot write " + name + ": " + std::strerror(errno ? errno : fdError);
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    ::fsync(dirFd);
    return true;
}

// The whole of a regular file in `dirFd`, never through a link and never
// waiting on a FIFO; nullopt when it cannot be read (errno says why; ENOENT
// for none) or is larger than `limit`.
std::optional<Bytes> readAt(int dirFd, const std::string& name, off_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and the type is checked before any read.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) {
        errno = EINVAL;
        return std::nullopt;
    }
    // Blocking mode is restored before reading, because the flag was only wanted for the open.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    Bytes out(static_cast<size_t>(st.st_size), '\0');
    size_t used = 0;
    // Reads are retried on EINTR. An end of file or an error before the fstat size is reached ends
    // the loop, and the short result is reported as EIO.
    while (used < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    if (used != out.size()) {
        errno = EIO;
        return std::nullopt;
    }
    return out;
}

// Cuts at the last ".tmp-" and asks isTemporaryOf whether the name is a temporary of the part
// before it; for "abc.tmp-Q1w2E3" that part is "abc".
bool isTemporaryName(const std::string& name) {
    const size_t tag = name.rfind(".tmp-");
    return tag != std::string::npos && isTemporaryOf(name, name.substr(0, tag));
}

}  // namespace

ReleaseFiles::ReleaseFiles(int folderFd, std::string tableName, uid_t owner, gid_t group)
    : folderFd_(folderFd), tableName_(std::move(tableName)), owner_(owner), group_(group) {}

std::unique_ptr<ReleaseFiles> ReleaseFiles::openBeside(const std::string& databasePath, std::string* error) {
    // Splits at the last slash: "data/t.db" gives folder "data" and name "t.db", and "/t.db" gives
    // "/". A path with no slash uses ".", and "data/" leaves an empty name, which is refused.
    const size_t slash = databasePath.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : databasePath.substr(0, slash));
    const std::string name = slash == std::string::npos ? databasePath : databasePath.substr(slash + 1);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || name.empty()) {
        *error = "cannot open the folder " + folder + ": " + why();
        return nullptr;
    }
    // folderFd_ borrows the descriptor, and owned_ then takes it, so it stays open as long as the
    // instance.
    auto files = std::make_unique<ReleaseFiles>(fd.get(), name);
    files->owned_ = std::move(fd);
    files->shownFolder_ = folder;
    return files;
}

std::string ReleaseFiles::bookPath() const {
    // Instances made by the constructor have no shownFolder_, so the path is the bare book name.
    return (shownFolder_.empty() ? std::string() : shownFolder_ + "/") + bookNameFor(tableName_);
}

ReleaseFiles::BookState ReleaseFiles::readBook(ReleaseBook* book, std::string* error) const {
    std::optional<Bytes> text = readAt(folderFd_, bookNameFor(tableName_), kMaxBookBytes);
    if (!text) {
        // errno is read straight after readAt. ENOENT means there is no book yet, and EINVAL is
        // what readAt sets for a file that is not regular or that exceeds kMaxBookBytes.
        if (errno == ENOENT) {
            *book = ReleaseBook();
            return BookState::Missing;
        }
        *error = "cannot read " + bookPath() + ": " + (errno == EINVAL ? "not a regular file of a book's size" : why());
        return BookState::Damaged;
    }
    std::string reason;
    std::optional<ReleaseBook> parsed = ReleaseBook::parse(*text, &reason);
    if (!parsed) {
        *error = bookPath() + " is damaged (" + reason + ")";
        return BookState::Damaged;
    }
    *book = std::move(*parsed);
    return BookState::Read;
}

bool ReleaseFiles::writeBook(const ReleaseBook& book, std::string* error) {
    return replaceAt(folderFd_, bookNameFor(tableName_), book.serialize(), owner_, group_, error);
}

bool ReleaseFiles::setAsideDamagedBook(std::string* error) {
    const std::string name = bookNameFor(tableName_);
    const std::string aside = name + ".damaged-" + std::to_string(::time(nullptr));
    // ENOENT counts as success, since there is then no book to set aside.
    if (::renameat(folderFd_, name.c_str(), folderFd_, aside.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot set the damaged " + bookPath() + " aside: " + why();
        return false;
    }
    return true;
}

UniqueFd ReleaseFiles::openFilesFolder(bool create, std::string* error) const {
    const std::string name = filesFolderFor(tableName_);
    UniqueFd fd(::openat(folderFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder made between the two calls (EEXIST) is accepted and opened again with O_NOFOLLOW,
    // so a link in its place is still refused. This branch writes *error unchecked, so a caller
    // that creates must pass one.
    if (!fd.valid() && errno == ENOENT && create) {
        if (::mkdirat(folderFd_, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            *error = "cannot create " + name + ": " + why();
            return UniqueFd();
        }
        fd = UniqueFd(::openat(folderFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && (owner_ != static_cast<uid_t>(-1) || group_ != static_cast<gid_t>(-1)) &&
            ::fchown(fd.get(), owner_, group_) != 0) {
            *error = "cannot give " + name + " to the table folder's owner: " + why();
            return UniqueFd();
        }
    }
    // Callers that only read or remove pass a null error and just get an invalid descriptor.
    if (!fd.valid() && error) {
        *error = "cannot open " + name + (errno == ELOOP || errno == ENOTDIR ? " (not a folder, or a link)" : "") +
                 ": " + why();
    }
    return fd;
}

bool ReleaseFiles::storeFile(const Bytes& bytes, const std::string& sha256, bool* added, std::string* error) {
    *added = false;
    UniqueFd folder = openFilesFolder(true, error);
    if (!folder.valid()) return false;
    // A file of the right size under the digest is the same content: it was
    // renamed into place whole.
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW keeps a link under the digest from counting as the stored file.
    if (::fstatat(folder.get(), sha256.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == bytes.size()) {
        return true;
    }
    if (!replaceAt(folder.get(), sha256, bytes, owner_, group_, error)) return false;
    *added = true;
    return true;
}

void ReleaseFiles::removeFile(const std::string& sha256) {
    UniqueFd folder = openFilesFolder(false, nullptr);
    if (folder.valid()) ::unlinkat(folder.get(), sha256.c_str(), 0);
}

std::optional<Bytes> ReleaseFiles::readFile(const std::string& sha256, uint64_t size) const {
    UniqueFd folder = openFilesFolder(false, nullptr);
    if (!folder.valid()) return std::nullopt;
    // The limit is the expected size, so a larger stored file is refused before reading, and the
    // digest is then recomputed over the bytes.
    std::optional<Bytes> bytes = readAt(folder.get(), sha256, static_cast<off_t>(size));
    if (!bytes || bytes->size() != size || sha256Hex(*bytes) != sha256) return std::nullopt;
    return bytes;
}

std::optional<Bytes> ReleaseFiles::readCounts() const {
    return readAt(folderFd_, countsNameFor(tableName_), kMaxBookBytes);
}

bool ReleaseFiles::writeCounts(std::string_view text, std::string* error) {
    return replaceAt(folderFd_, countsNameFor(tableName_), text, owner_, group_, error);
}

int ReleaseFiles::removeCountsLeftovers() {
    int removed = 0;
    const std::string counts = countsNameFor(tableName_);
    for (const std::string& name : namesInFolder(folderFd_)) {
        if (isTemporaryOf(name, counts) && ::unlinkat(folderFd_, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

int ReleaseFiles::removeLeftovers() {
    int removed = 0;
    const std::string book = bookNameFor(tableName_);
    for (const std::string& name : namesInFolder(folderFd_)) {
        if (isTemporaryOf(name, book) && ::unlinkat(folderFd_, name.c_str(), 0) == 0) ++removed;
    }
    UniqueFd folder = openFilesFolder(false, nullptr);
    if (!folder.valid()) return removed;
    ReleaseBook current;
    std::string ignored;
    // A missing book reads as an empty one, so it counts as known and needs no file, and every
    // stored file then goes. Only a damaged book keeps the stored files, and then just temporaries
    // are removed.
    const bool known = readBook(&current, &ignored) != BookState::Damaged;
    const std::set<std::string> needed = current.neededFiles();
    for (const std::string& name : namesInFolder(folder.get())) {
        // Stored files go only when a readable book says nobody needs them.
        const bool leftover = isTemporaryName(name) || (known && !needed.count(name));
        if (leftover && ::unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace velmora
