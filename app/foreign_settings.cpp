/*
 * Decides whether a root process may use a write path named in a settings file, by checking with
 * lstat who owns that file and whether it is a link.
 */
#include "app/foreign_settings.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace velmora {

std::string foreignSettingsRefusal(const FsPath& settingsFile, uid_t euid) {
    if (euid != 0) return {};
    const std::string path = settingsFile.str();
    struct stat st {};
    // lstat rather than stat, so a link is seen as a link and not as its target; a missing file
    // names nothing, while any other failure refuses.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return "设置文件 " + path + " 无法检查(" + std::strerror(errno) + "),以root身份运行时不采用其中的写入路径";
    }
    if (S_ISLNK(st.st_mode)) {
        return "设置文件 " + path + " 是一个链接,以root身份运行时不采用其中的写入路径";
    }
    if (st.st_uid != euid) {
        return "设置文件 " + path + " 属于另一个用户(uid " + std::to_string(st.st_uid) +
               "),以root身份运行时不采用其中的写入路径;请把它交给root(chown),或用 --headless --access-log";
    }
    return {};
}

}  // namespace velmora
