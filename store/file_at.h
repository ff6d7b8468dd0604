#pragma once
// FileAt: a file named inside a folder that is already open. The caller
// opened (and checked) the folder once; `name` is one component, and when
// it is a symbolic link it is never followed, so a link planted in the
// folder cannot send a read or a write anywhere else.
#include <sys/types.h>

#include <string>

namespace velmora {

struct FileAt {
    int dirFd = -1;    // borrowed: stays open while the FileAt is in use
    std::string name;  // one component (UTF-8), no "/"
    // Owner and group that a replacement file gets on its descriptor before
    // it is renamed into place; -1 keeps the writer's own.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

}  // namespace velmora
