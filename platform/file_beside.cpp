/*
 * Opens folders and files without following a symbolic link below the data folder.
 * openFolderBeside opens the path up to driveRoot() as given, then opens each further folder with
 * openat and O_NOFOLLOW. openFileAt opens a file relative to that folder's descriptor, refuses
 * anything but a regular file, and clears O_NONBLOCK before returning it. namesInFolder lists a
 * folder through a fresh descriptor; folderOfPath and nameInPath split a path at its last slash
 * after trailing slashes are stripped.
 */
#include "platform/file_beside.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/drive_paths.h"

namespace velmora {
namespace {

std::string errorText(int err) { return std::strerror(err); }

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string folderOfPath(const std::string& path) {
    const std::string p = withoutTrailingSlashes(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    // Examples: "/a/b/" gives "/a", "/a" gives "/", and "b" gives ".".
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string nameInPath(const std::string& path) {
    const std::string p = withoutTrailingSlashes(path);
    const size_t slash = p.rfind('/');
    // After trimming, "/a/b/" gives "b"; a name without a slash comes back whole.
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

UniqueFd openFolderBeside(const std::string& path, std::string* why) {
    const std::string folder = withoutTrailingSlashes(path);
    const std::string root = withoutTrailingSlashes(driveRoot());
    std::string below;
    // below gets the part after root only when folder lies strictly inside it: with root "/data",
    // "/data/logs/x" gives "logs/x", while "/database" does not match because the next character
    // is not '/'.
    if (folder != root && folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 &&
        (root == "/" || folder[root.size()] == '/')) {
        below = folder.substr(root == "/" ? 1 : root.size() + 1);
    }
    // A folder outside the root, or the root itself, is opened in one step by its path.
    const std::string start = below.empty() ? folder : root;
    UniqueFd fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (why) *why = "cannot open the folder " + start + ": " + errorText(errno);
        return fd;
    }
    std::string shown = start;
    size_t pos = 0;
    while (pos < below.size()) {
        size_t slash = below.find('/', pos);
        if (slash == std::string::npos) slash = below.size();
        const std::string name = below.substr(pos, slash - pos);
        pos = slash + 1;
        // Empty names from doubled slashes and "." are skipped; shown keeps the path walked so far
        // for messages.
        if (name.empty() || name == ".") continue;
        shown += "/" + name;
        // With O_NOFOLLOW, a symbolic link in this place makes the open fail instead of being
        // followed.
        UniqueFd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // errno is saved before fstatat can change it; the fstatat check only chooses which
            // message to give.
            const int err = errno;
            struct stat st {};
            if (why) {
                *why = ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                           ? shown + " is a symbolic link, which is not followed here: refused"
                           : "cannot open the folder " + shown + ": " + errorText(err);
            }
            return UniqueFd();
        }
        // Each step opens the next folder relative to the one before it.
        fd = std::move(next);
    }
    return fd;
}

UniqueFd openFileAt(int dirFd, const std::string& name, int flags, mode_t mode, const std::string& shownPath,
                    std::string* why, int* error) {
    auto fail = [&](int err, const std::string& what) {
        if (why) *why = what;
        if (error) *error = err;
        return UniqueFd();
    };
    // O_NONBLOCK keeps an open of a FIFO from waiting for the other end; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    UniqueFd fd(::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd.valid()) {
        const int err = errno;
        // With O_NOFOLLOW, opening a symbolic link fails with ELOOP.
        if (err == ELOOP) return fail(err, shownPath + " is a symbolic link, which is not followed: refused");
        // A FIFO without a reader refuses a write-only open with ENXIO.
        if (err == ENXIO) return fail(EINVAL, shownPath + " is not a regular file: refused");
        return fail(err, "cannot open " + shownPath + ": " + errorText(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno, "cannot read " + shownPath + ": " + errorText(errno));
    // The type is checked on the opened descriptor, so the file checked is the one returned.
    if (!S_ISREG(st.st_mode)) return fail(EINVAL, shownPath + " is not a regular file: refused");
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // The descriptor is switched back to blocking, so later reads and writes wait as usual.
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return fail(errno, "cannot use " + shownPath + ": " + errorText(errno));
    }
    if (error) *error = 0;
    return fd;
}

bool writableByOthers(const struct stat& folder) {
    // Any owner other than root counts. A group counts only when it may write and is not root's
    // group (gid 0). A folder everybody may write always counts.
    if (folder.st_uid != 0) return true;
    if ((folder.st_mode & S_IWGRP) && folder.st_gid != 0) return true;
    return (folder.st_mode & S_IWOTH) != 0;
}

std::vector<std::string> namesInFolder(int dirFd, size_t limit) {
    std::vector<std::string> out;
    // A dup would share the read position with `dirFd`: a second listing
    // through it would start where the first ended and find nothing.
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return out;
    }
    // Stops after limit names; "." and ".." are skipped and not counted.
    while (out.size() < limit) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(dir);  // closes fd
    return out;
}

}  // namespace velmora
