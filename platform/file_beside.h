#pragma once
// Files the program writes beside its data (the statistics file, logs, the
// access log and their temporaries), opened so that whoever else can write
// the folder cannot send the writes elsewhere: root may run the program on a
// folder that another user owns.
//
// A folder is opened once and every file in it is named relative to that
// descriptor: the data folder (driveRoot()) by its path, as the administrator
// chose it, and each folder below it relative to its parent, never through a
// symbolic link. A file is opened with O_NOFOLLOW and O_NONBLOCK (a FIFO in
// its place never holds the open) and refused unless it is a regular file;
// renames stay inside the folder.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace velmora {

// Opens the folder `path` (UTF-8) as said above: below driveRoot() without
// following links, elsewhere by its path. Invalid with `*why` on failure.
UniqueFd openFolderBeside(const std::string& path, std::string* why);

// Opens `name` in the folder `dirFd` with `flags` (O_RDONLY, O_WRONLY or
// O_RDWR, plus O_CREAT, O_EXCL, O_APPEND, O_TRUNC as wanted) and `mode` for a
// new file, never through a link, never waiting; refused unless it is a
// regular file. The descriptor returned blocks as usual. `shownPath` names
// the file in `*why`. Invalid on failure; `*error` gets the errno (ELOOP for
// a link, EINVAL for anything but a regular file).
UniqueFd openFileAt(int dirFd, const std::string& name, int flags, mode_t mode, const std::string& shownPath,
                    std::string* why, int* error = nullptr);

// True when a user other than root may write into the folder: it belongs to
// another user, or its group (other than root's) or everybody may write it.
// As logrotate does, root writes no log into such a folder.
bool writableByOthers(const struct stat& folder);

// The names in the folder `dirFd` (without "." and ".."), at most `limit`
// of them, in the order the folder gives them; empty when it cannot be
// read. The folder is read through a descriptor of its own, so `dirFd`'s
// read position is untouched and every call sees the whole folder.
std::vector<std::string> namesInFolder(int dirFd, size_t limit = std::numeric_limits<size_t>::max());

// The folder part of a path ("." for a bare name) and the last name.
std::string folderOfPath(const std::string& path);
std::string nameInPath(const std::string& path);

}  // namespace velmora
