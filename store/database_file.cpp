#include "store/database_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_codec.h"
#include "platform/write_all.h"
#include "store/packed_image.h"
#include "store/rc4.h"
#include "store/store_error.h"

namespace velmora {
namespace {

// Owns a descriptor and closes it.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports whether the close succeeded.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// The file-system name of a GBK path; an empty name for an empty path or
// one that is not GBK, which opens nothing.
FsPath fileSystemPath(const Text& path) {
    if (path.empty()) return FsPath();
    return FsPath(gbkToUtf8Strict(path).value_or(std::string()));
}

// Opens a regular file for reading; -1 for anything else. The open itself
// must not wait: a blocking open of a FIFO waits for a writer that may never
// come, so the file is opened non-blocking, checked, and only then set back
// to blocking reads (which a regular file never needed anyway).
int openRegularFileAt(int dirFd, const char* name, int extraFlags) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags));
    if (!fd.valid()) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

int openRegularFile(const std::string& fsPath) { return openRegularFileAt(AT_FDCWD, fsPath.c_str(), 0); }

// Reads up to n bytes, retrying short reads; the count read, or -1.
ssize_t readFully(int fd, char* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, dst + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

int32_t kindOfMagic(const char* magic) {
    if (std::memcmp(magic, kPlainMagic, 4) == 0) return 1;
    if (std::memcmp(magic, kCipherMagic, 4) == 0) return 2;
    return 0;
}

// Bytes written between two requests to start writing back to disk, so
// that the final fsync finds most of a large file already on its way.
constexpr uint64_t kWritebackStep = uint64_t{8} << 20;

constexpr std::string_view kTemporaryTag = ".tmp-";
constexpr size_t kTemporarySuffix = 6;

// Six characters from [A-Za-z0-9], as mkstemp would choose them.
std::string randomSuffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kTemporarySuffix];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string out;
    for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
    return out;
}

// Writes the content through `fill` into a fresh temporary file beside
// `name` in the open folder (mode 0600, created exclusively and never
// through a link), gives it its owner on the descriptor, flushes it to disk
// and renames it over `name`; the temporary file never outlives a failure.
template <class Fill>
bool replaceFileAtomically(const FileAt& target, Fill fill) {
    UniqueFd fd(-1);
    std::string tmpName;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        tmpName = target.name + std::string(kTemporaryTag) + randomSuffix();
        fd = UniqueFd(::openat(target.dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) return false;
    }
    if (!fd.valid()) return false;
    uint64_t written = 0;
    uint64_t flushedTo = 0;
    auto write = [&](const char* data, size_t n) {
        if (!writeAll(fd.get(), std::string_view(data, n))) return false;
        written += n;
        if (written - flushedTo >= kWritebackStep) {
            ::sync_file_range(fd.get(), static_cast<off_t>(flushedTo), static_cast<off_t>(written - flushedTo),
                              SYNC_FILE_RANGE_WRITE);
            flushedTo = written;
        }
        return true;
    };
    bool ok = false;
    try {
        ok = fill(write);
    } catch (const std::bad_alloc&) {
        ok = false;  // the temporary file is removed below like after any failure
    }
    // The owner is set before the file is in place: a path could be a
    // different file by the time a chown after the rename looked it up.
    if (target.owner != static_cast<uid_t>(-1) || target.group != static_cast<gid_t>(-1)) {
        ok = ok && ::fchown(fd.get(), target.owner, target.group) == 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    ok = ok && ::renameat(target.dirFd, tmpName.c_str(), target.dirFd, target.name.c_str()) == 0;
    if (!ok) {
        ::unlinkat(target.dirFd, tmpName.c_str(), 0);
        return false;
    }
    // Make the rename itself durable. The new file is already in place, so a
    // folder that cannot be synced does not turn the save into a failure.
    ::fsync(target.dirFd);
    return true;
}

// The folder of a path, opened, and the file's name in it.
struct OpenedFolder {
    UniqueFd fd;
    FileAt file;
};

std::optional<OpenedFolder> openFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    OpenedFolder out{UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}};
    if (!out.fd.valid()) return std::nullopt;
    out.file.dirFd = out.fd.get();
    out.file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (out.file.name.empty()) return std::nullopt;
    return out;
}

}  // namespace

int32_t probeDatabaseFile(const Text& path) { return probeDatabaseFile(fileSystemPath(path)); }

int32_t probeDatabaseFile(const FsPath& file) {
    if (file.empty()) return -1;
    // Only a regular file can be a database file; a folder, FIFO or device
    // is not readable as one.
    UniqueFd fd(openRegularFile(file.str()));
    if (!fd.valid()) return -1;
    char magic[4];
    ssize_t got = readFully(fd.get(), magic, 4);
    if (got < 0) return -1;
    if (got < 4) return 0;
    return kindOfMagic(magic);
}

namespace {

// The rest of a database file, deciphered as it is read when there is a cipher.
class FileSource : public PackedImageSource {
public:
    FileSource(int fd, Rc4* cipher) : fd_(fd), cipher_(cipher) {}
    ptrdiff_t read(char* dst, size_t cap) override {
        while (true) {
            ssize_t got = ::read(fd_, dst, cap);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0 && cipher_ != nullptr) cipher_->apply(dst, static_cast<size_t>(got));
            return got;
        }
    }

private:
    int fd_;
    Rc4* cipher_;
};

}  // namespace

int32_t readDatabaseFile(const Text& path, const Text& password, LoadedTable& table) {
    return readDatabaseFile(fileSystemPath(path), password, table);
}

namespace {

// Reads an open database file (see readDatabaseFile).
int32_t readOpenedDatabaseFile(int descriptor, const Text& password, LoadedTable& table) {
    UniqueFd fd(descriptor);
    if (!fd.valid()) return kErrNotDatabase;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 4) return kErrNotDatabase;
    char magic[4];
    if (readFully(fd.get(), magic, 4) != 4) return kErrNotDatabase;
    const int32_t kind = kindOfMagic(magic);
    if (kind == 0) return kErrNotDatabase;
    // The file is read piece by piece, straight into the cells, so that open
    // never holds the file and the table at once.
    uint64_t rest = static_cast<uint64_t>(st.st_size) - 4;
    std::optional<Rc4> cipher;
    if (kind == 2) {
        if (password.empty()) return kErrEmptyPassword;
        cipher.emplace(password);
        char marker[2];
        if (rest < 2 || readFully(fd.get(), marker, 2) != 2) return kErrBadPassword;
        cipher->apply(marker, 2);
        if (std::memcmp(marker, kPasswordMarker, 2) != 0) return kErrBadPassword;
        rest -= 2;
    }
    FileSource source(fd.get(), cipher ? &*cipher : nullptr);
    try {
        std::optional<LoadedTable> loaded = readPackedImage(source, rest);
        if (!loaded) return kErrCannotLoad;
        table = std::move(*loaded);
        return kErrNone;
    } catch (const std::bad_alloc&) {
        return kErrCannotLoad;
    }
}

}  // namespace

int32_t readDatabaseFile(const FsPath& file, const Text& password, LoadedTable& table) {
    if (file.empty()) return kErrNotDatabase;
    // Only a regular file has a whole content to read (a FIFO or a device may never end).
    return readOpenedDatabaseFile(openRegularFile(file.str()), password, table);
}

int32_t readDatabaseFile(const FileAt& file, const Text& password, LoadedTable& table) {
    if (file.name.empty() || file.name.find('/') != std::string::npos) return kErrNotDatabase;
    return readOpenedDatabaseFile(openRegularFileAt(file.dirFd, file.name.c_str(), O_NOFOLLOW), password, table);
}

int32_t writeDatabaseFile(const Text& path, const Text& password, int32_t rowCount, int32_t fieldCount,
                          const std::vector<Cell>& cells) {
    return writeDatabaseFile(fileSystemPath(path), password, rowCount, fieldCount, cells);
}

namespace {

// Writes the file through `replace`, which runs replaceFileAtomically.
template <class Replace>
int32_t writeDatabaseWith(const Text& password, int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells,
                          bool haveTarget, Replace replace) {
    if (cells.empty()) return kErrCannotBuild;
    std::optional<PackedImagePlan> plan;
    try {
        plan = planPackedImage(rowCount, fieldCount, cells);
    } catch (const std::bad_alloc&) {
        return kErrCannotBuild;
    }
    if (!plan) return kErrCannotBuild;
    if (!haveTarget) return kErrCannotWrite;
    // The packed image goes to the file piece by piece, enciphered on the
    // way when there is a password; it never exists whole in memory.
    std::optional<Rc4> cipher;
    if (!password.empty()) cipher.emplace(password);
    const bool ok = replace([&](auto& write) {
        if (!cipher) {
            if (!write(kPlainMagic, 4)) return false;
        } else {
            char marker[2] = {kPasswordMarker[0], kPasswordMarker[1]};
            cipher->apply(marker, 2);
            if (!write(kCipherMagic, 4) || !write(marker, 2)) return false;
        }
        return streamPackedImage(*plan, rowCount, fieldCount, cells, [&](char* piece, size_t n) {
            if (cipher) cipher->apply(piece, n);
            return write(piece, n);
        });
    });
    return ok ? kErrNone : kErrCannotWrite;
}

}  // namespace

int32_t writeDatabaseFile(const FsPath& file, const Text& password, int32_t rowCount, int32_t fieldCount,
                          const std::vector<Cell>& cells) {
    std::optional<OpenedFolder> folder;
    if (!file.empty()) folder = openFolderOf(file.str());
    return writeDatabaseWith(password, rowCount, fieldCount, cells, folder.has_value(),
                             [&](auto fill) { return replaceFileAtomically(folder->file, fill); });
}

int32_t writeDatabaseFile(const FileAt& file, const Text& password, int32_t rowCount, int32_t fieldCount,
                          const std::vector<Cell>& cells) {
    const bool valid = file.dirFd >= 0 && !file.name.empty() && file.name.find('/') == std::string::npos;
    return writeDatabaseWith(password, rowCount, fieldCount, cells, valid,
                             [&](auto fill) { return replaceFileAtomically(file, fill); });
}

bool isTemporaryOf(std::string_view candidate, std::string_view fileName) {
    if (candidate.size() != fileName.size() + kTemporaryTag.size() + kTemporarySuffix) return false;
    if (!candidate.starts_with(fileName)) return false;
    candidate.remove_prefix(fileName.size());
    if (!candidate.starts_with(kTemporaryTag)) return false;
    candidate.remove_prefix(kTemporaryTag.size());
    for (char c : candidate) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace velmora
