/*
 * Opens the project table's folder one component at a time, starting from the data folder. It
 * refuses links and any folder whose owner is not the caller, root or the data folder's owner. It
 * then sorts the table file into one of three cases: a regular file, a link it follows, or no file
 * yet. open records the folder descriptor and the owners. examineTable, run with the table lock
 * held, clears and then fills the target fields that table() reads. removeLeftoverTemporaries
 * sweeps the folder table() names and then lets the release history clean up its own files.
 */
#include "projects/table_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file_beside.h"
#include "projects/release_files.h"
#include "projects/table_lock.h"
#include "store/database_file.h"

namespace velmora {
namespace {

// Mode before the umask for folders that open creates: only the owner can write.
constexpr mode_t kNewFolderMode = 0755;

// Reads errno as it stands, so it must be called before any other call can overwrite the failing
// call's error.
std::string why() { return std::strerror(errno); }

// Who may own what a command opens: the user running it, root, and the
// owner of the data folder (the service, which writes there).
struct Owners {
    uid_t self;
    uid_t dataOwner;
    // The three uids may coincide (root running as the data owner), which only repeats a match.
    bool allowed(uid_t uid) const { return uid == self || uid == 0 || uid == dataOwner; }
};

std::string ownerRefusal(const std::string& path, uid_t uid) {
    return path + " belongs to uid " + std::to_string(uid) +
           ", neither the user running this command, root, nor the owner of the data folder; refused";
}

std::string linkRefusal(const std::string& path) {
    return path + " is a symbolic link, which is not followed here (another user could have planted it); refused";
}

// Opens the folder `name` below `parent`, never through a link; with
// `create`, a missing one is made (root gives it to `giveTo`).
UniqueFd openFolderBelow(int parent, const std::string& name, const std::string& path, bool create,
                         const struct stat& giveTo, bool* missing, std::string* error) {
    // O_NOFOLLOW makes a link standing in place of the folder fail to open; the fstatat below then
    // tells that case apart from other failures.
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT && create) {
        // EEXIST here means something appeared between the failed openat and mkdirat, for example
        // another process making the same folder; the last branch opens what is there.
        if (::mkdirat(parent, name.c_str(), kNewFolderMode) == 0) {
            fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Only root hands the new folder on: giveTo is the parent's stat, so a service owning
            // the parent can write in it. A non-root creator keeps the folder.
            if (fd.valid() && ::geteuid() == 0 && ::fchown(fd.get(), giveTo.st_uid, giveTo.st_gid) != 0) {
                *error = "cannot give " + path + " to the owner of its parent: " + why();
                // An invalid descriptor with missing still false makes open fail with this error.
                return UniqueFd();
            }
        } else if (errno != EEXIST) {
            *error = "cannot create " + path + ": " + why();
            return UniqueFd();
        } else {
            fd = UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
    }
    if (fd.valid()) return fd;
    // Saved because fstatat below overwrites errno, and the message must report the open's own
    // failure.
    const int openError = errno;
    struct stat st {};
    // A link found here is named as a link, whatever errno the open gave, so the message says why
    // it was refused.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        *error = linkRefusal(path);
    } else if (openError == ENOENT) {
        *missing = true;
    } else {
        // Restores the open's errno for why().
        errno = openError;
        *error = "cannot open " + path + ": " + why();
    }
    // Either missing is true and no error is set, or error is set; open relies on this to tell "no
    // table yet" from a refusal.
    return UniqueFd();
}

// "dir/name" split into the folder part (empty for a bare name) and the name.
std::pair<std::string, std::string> splitLast(const std::string& path) {
    // "a/b/t.db" gives {"a/b", "t.db"}; "/t.db" gives {"/", "t.db"}; "t.db" gives {"", "t.db"};
    // "a/" gives {"a", ""}, which examineTable refuses.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// The table file's folders below the data folder and its name, from its
// full local path; nullopt when the path does not lie below the data folder.
std::optional<std::vector<std::string>> componentsBelow(const std::string& root, const std::string& file) {
    // The file must be strictly longer than root and start with it, compared as text.
    if (root.empty() || file.size() <= root.size() || file.compare(0, root.size(), root) != 0) return std::nullopt;
    std::vector<std::string> parts;
    // Empty pieces from doubled or leading slashes are dropped. Root "/srv/d" and file
    // "/srv/d/a//t.db" give rest "/a//t.db" and parts {"a", "t.db"}.
    std::string rest = file.substr(root.size());
    size_t start = 0;
    while (start <= rest.size()) {
        const size_t slash = rest.find('/', start);
        const std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // A rest made only of slashes leaves no parts.
    if (parts.empty()) return std::nullopt;
    return parts;
}

int TableFolder::removeLeftoversOf(const std::string& dataDir, const std::string& tableFile) {
    std::optional<std::vector<std::string>> parts = componentsBelow(dataDir, tableFile);
    // A path outside the data folder has nothing to clean.
    if (!parts) return 0;
    // The last component is the file name; what stays in parts are the folders below the data
    // folder.
    const std::string fileName = parts->back();
    parts->pop_back();
    std::string error;
    // create is false, so this creates nothing. A missing table folder gives an object without a
    // folder, for which removeLeftoversWhenIdle returns 0. The error is dropped: a refusal simply
    // removes nothing.
    std::unique_ptr<TableFolder> folder = open(dataDir, *parts, fileName, false, &error);
    return folder ? folder->removeLeftoversWhenIdle() : 0;
}

std::unique_ptr<TableFolder> TableFolder::open(const std::string& dataDir, const std::vector<std::string>& below,
                                               const std::string& fileName, bool create, std::string* error) {
    // The constructor is private, so the object is built with new here.
    std::unique_ptr<TableFolder> out(new TableFolder());
    out->fileName_ = fileName;
    // The data folder by the path given: it is the administrator's choice
    // (a service's state folder may itself be a link made by systemd).
    out->data_ = UniqueFd(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only the data folder is made by path, with its missing parents. The error code is ignored
    // because the reopen's errno reports any failure.
    if (!out->data_.valid() && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(dataDir, ec);
        out->data_ = UniqueFd(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // Trailing slashes are trimmed but one character is kept, so "/srv/d/" gives the table path
    // "/srv/d/a/t.db".
    std::string path = dataDir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    out->tablePath_ = path;
    for (const std::string& name : below) out->tablePath_ += "/" + name;
    out->tablePath_ += "/" + fileName;
    // filePath_ keeps the plain path; examineTable resets tablePath_ from it on every call.
    out->filePath_ = out->tablePath_;
    if (!out->data_.valid()) {
        // Without create, a missing data folder is "no table" rather than an error: the object
        // comes back with folder_ invalid.
        if (errno == ENOENT && !create) return out;  // no data folder yet: no table
        *error = "cannot open the data folder " + dataDir + ": " + why();
        return nullptr;
    }
    struct stat st {};
    if (::fstat(out->data_.get(), &st) != 0) {
        *error = "cannot read " + dataDir + ": " + why();
        return nullptr;
    }
    // The data folder's owner comes from its own stat and is accepted for every folder below it.
    const Owners owners{::geteuid(), st.st_uid};

    // Each step opens relative to the previous descriptor, so renaming an already opened component
    // cannot redirect the later steps.
    int parent = out->data_.get();
    UniqueFd current;
    for (const std::string& name : below) {
        path += "/" + name;
        bool missing = false;
        // st is still the parent's stat here, so a folder made now goes to the owner of the folder
        // it is made in.
        UniqueFd next = openFolderBelow(parent, name, path, create, st, &missing, error);
        // missing is set only for ENOENT with no link in the way; the object comes back with
        // folder_ invalid.
        if (missing) return out;  // no table folder yet: no table
        if (!next.valid()) return nullptr;
        if (::fstat(next.get(), &st) != 0) {
            *error = "cannot read " + path + ": " + why();
            return nullptr;
        }
        if (!owners.allowed(st.st_uid)) {
            *error = ownerRefusal(path, st.st_uid);
            return nullptr;
        }
        // current owns the descriptor that parent borrows, so each folder stays open until the
        // next one replaces it.
        current = std::move(next);
        parent = current.get();
    }
    out->folder_ = std::move(current);
    out->self_ = owners.self;
    out->dataOwner_ = owners.dataOwner;
    // st now holds the last folder's stat; root's new lock files and tables there go to this
    // owner.
    out->folderOwner_ = st.st_uid;
    out->folderGroup_ = st.st_gid;
    return out;
}

bool TableFolder::examineTable(std::string* error) {
    const Owners owners{self_, dataOwner_};
    // Cleared first so that a later call, after the file changed, cannot keep an earlier link's
    // target.
    tableExists_ = false;
    targetFolder_.reset();
    targetName_.clear();
    if (!folder_.valid()) return true;
    // For a non-root caller targetOwner_ stays -1, which table() passes on so that a save changes
    // no ownership.
    const bool root = owners.self == 0;
    if (root) {
        targetOwner_ = folderOwner_;
        targetGroup_ = folderGroup_;
    }
    tablePath_ = filePath_;
    const std::string filePath = filePath_;
    struct stat file {};
    // AT_SYMLINK_NOFOLLOW stats the link itself, so st_uid is the uid of whoever made the link.
    if (::fstatat(folder_.get(), fileName_.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        // No file yet is a valid state: tableExists_ stays false and the call succeeds.
        if (errno == ENOENT) return true;
        *error = "cannot read " + filePath + ": " + why();
        return false;
    }
    if (S_ISREG(file.st_mode)) {
        if (!owners.allowed(file.st_uid)) {
            *error = ownerRefusal(filePath, file.st_uid);
            return false;
        }
        tableExists_ = true;
        return true;
    }
    if (!S_ISLNK(file.st_mode)) {
        *error = filePath + " is not a regular file; refused";
        return false;
    }
    // A link is followed only when it is this user's own or root's: then
    // whoever made it could write the target anyway.
    if (file.st_uid != owners.self && file.st_uid != 0) {
        *error = filePath + " is a symbolic link made by uid " + std::to_string(file.st_uid) +
                 "; only a link made by the user running this command or by root is followed; refused";
        return false;
    }
    // A link's st_size is the length of its target; when it reads 0, a 4096-byte buffer is used.
    std::string target(static_cast<size_t>(file.st_size > 0 ? file.st_size : 4096), '\0');
    const ssize_t n = ::readlinkat(folder_.get(), fileName_.c_str(), target.data(), target.size());
    if (n <= 0) {
        *error = "cannot read the link " + filePath + ": " + why();
        return false;
    }
    target.resize(static_cast<size_t>(n));
    // A relative target is resolved from the table folder. For an absolute one, openat ignores the
    // folder descriptor.
    auto [targetDir, targetName] = splitLast(target);
    if (targetName.empty() || targetName == "." || targetName == "..") {
        *error = filePath + " links to " + target + ", which names no file; refused";
        return false;
    }
    // dup gives targetFolder_ a descriptor of its own, so resetting it leaves folder_ open. The
    // target's folder path is opened without O_NOFOLLOW, so links inside it are followed.
    targetFolder_ = UniqueFd(targetDir.empty() ? ::dup(folder_.get())
                                                    : ::openat(folder_.get(), targetDir.c_str(),
                                                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat dir {};
    if (!targetFolder_.valid() || ::fstat(targetFolder_.get(), &dir) != 0) {
        *error = "cannot open the folder of " + target + " (the target of " + filePath + "): " + why();
        return false;
    }
    // The target's folder must pass the same ownership rule as the folders that open walked.
    if (!owners.allowed(dir.st_uid)) {
        *error = ownerRefusal("the folder of " + target + " (the target of " + filePath + ")", dir.st_uid);
        return false;
    }
    targetName_ = targetName;
    if (root) {
        // A save by root then gives the new file to the owner of the folder that holds the target,
        // not the table folder's owner.
        targetOwner_ = dir.st_uid;
        targetGroup_ = dir.st_gid;
    }
    tablePath_ = filePath + " -> " + target;
    // The target name itself is not followed: a link there is refused just below, so at most one
    // link is followed.
    if (::fstatat(targetFolder_.get(), targetName.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        *error = "cannot read " + target + ": " + why();
        return false;
    }
    if (S_ISLNK(file.st_mode)) {
        *error = linkRefusal(target + " (the target of " + filePath + ")");
        return false;
    }
    if (!S_ISREG(file.st_mode)) {
        *error = target + " (the target of " + filePath + ") is not a regular file; refused";
        return false;
    }
    if (!owners.allowed(file.st_uid)) {
        *error = ownerRefusal(target, file.st_uid);
        return false;
    }
    tableExists_ = true;
    return true;
}

FileAt TableFolder::table() const {
    FileAt at;
    // targetFolder_ is valid only after examineTable has found a link; otherwise this is the table
    // folder, or -1 when it is missing.
    at.dirFd = targetFolder_.valid() ? targetFolder_.get() : folder_.get();
    at.name = targetFolder_.valid() ? targetName_ : fileName_;
    at.owner = targetOwner_;
    at.group = targetGroup_;
    return at;
}

int TableFolder::removeLeftoversWhenIdle() {
    if (!folder_.valid()) return 0;
    // The lock is built on the table folder with its owner, so lock files that root makes here go
    // to that owner.
    TableLock lock(folder_.get(), fileName_, folderOwner_, folderGroup_);
    // A limit of zero tries the queue once more and then gives up; any holder of the queue or the
    // table means nothing is removed.
    if (lock.acquire(TableLock::Hold::Change, {}, std::chrono::milliseconds(0)) != TableLock::Status::Held) return 0;
    std::string error;
    // examineTable needs the lock held, which it is here. A refused table removes nothing. The
    // lock is released when lock is destroyed on return.
    if (!examineTable(&error)) return 0;
    return removeLeftoverTemporaries();
}

int TableFolder::removeLeftoverTemporaries() {
    // For a followed link this is the target's folder and name, so the temporaries beside the
    // target are swept.
    const FileAt at = table();
    // -1 when the table folder does not exist.
    if (at.dirFd < 0) return 0;
    // Names are collected before any is removed, so the folder is not changed while it is being
    // listed.
    std::vector<std::string> leftovers;
    for (std::string& name : namesInFolder(at.dirFd)) {
        if (isTemporaryOf(name, at.name)) leftovers.push_back(std::move(name));
    }
    int removed = 0;
    for (const std::string& name : leftovers) {
        // unlinkat removes the name itself, also when it is a link.
        if (::unlinkat(at.dirFd, name.c_str(), 0) == 0) ++removed;
    }
    // The release history's own: its temporaries and update files that no
    // kept release needs any more.
    if (folder_.valid()) {
        // The release history is kept by the table file's own name in the table folder, even when
        // the table is a link.
        ReleaseFiles releases(folder_.get(), fileName_, folderOwner_, folderGroup_);
        removed += releases.removeLeftovers();
    }
    return removed;
}

}  // namespace velmora
