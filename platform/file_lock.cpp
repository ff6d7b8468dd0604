#include "platform/file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

#include "platform/file_beside.h"

namespace velmora {

FileLock::FileLock(const std::string& filePath, std::string* why) {
    UniqueFd folder = openFolderBeside(folderOfPath(filePath), why);
    if (!folder.valid()) return;
    const std::string lockPath = filePath + ".lock";
    fd_ = openFileAt(folder.get(), nameInPath(filePath) + ".lock", O_RDWR | O_CREAT, 0600, lockPath, why);
    if (!fd_.valid()) return;
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        *why = "cannot lock " + lockPath + ": " + std::strerror(errno);
        fd_.reset();
        return;
    }
}

FileLock::~FileLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace velmora
