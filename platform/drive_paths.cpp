/*
 * Maps Windows-form GBK paths onto the local file system and runs a few file operations on the
 * result. localPath replaces "C:" or "c:" with driveRoot(): the folder fixed once by setDriveRoot,
 * or else one under $XDG_DATA_HOME or the home folder. It then converts the rest from GBK to UTF-8
 * and turns backslashes into "/". Each operation calls localPath first and reports false when it
 * gives no path.
 */
#include "platform/drive_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/text_codec.h"

namespace velmora {
namespace {

constexpr const char* kRootFolderName = "velmora-update-server";

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    // HOME is used when set and non-empty; otherwise the password entry of the current user, and
    // "/tmp" when neither gives a folder.
    if (home && *home) return home;
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool onDriveC(std::string_view windowsPath) {
    return windowsPath.size() >= 2 && (windowsPath[0] == 'C' || windowsPath[0] == 'c') && windowsPath[1] == ':';
}

// Set once at start, before other threads exist; read-only afterwards.
std::string chosenRoot;

}  // namespace

void setDriveRoot(const std::string& folder) {
    std::error_code ec;
    // When absolute fails, ec is set and the given text is kept as it stands; either way a
    // trailing "/" is added, so "data" run from "/srv" gives "/srv/data/".
    std::string root = std::filesystem::absolute(std::filesystem::path(folder), ec).lexically_normal().string();
    if (ec) root = folder;
    if (root.empty() || root.back() != '/') root += '/';
    chosenRoot = root;
}

std::string driveRoot() {
    if (!chosenRoot.empty()) return chosenRoot;
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts; a relative or empty one falls back to ~/.local/share.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        base = homeFolder() + "/.local/share";
    }
    if (base.empty() || base.back() != '/') base += '/';
    return base + kRootFolderName + "/";
}

std::optional<std::string> localPath(std::string_view windowsPath) {
    std::string_view rest = windowsPath;
    std::string out;
    if (rest.size() >= 2 && isDriveLetter(rest[0]) && rest[1] == ':') {
        if (rest[0] != 'C' && rest[0] != 'c') return std::nullopt;
        rest.remove_prefix(2);
        while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
        out = driveRoot();
    }
    // Convert before touching separators: a GBK trail byte may be 0x5C, the
    // byte of a backslash, while UTF-8 never uses it inside a character.
    std::string utf8 = gbkToUtf8(rest);
    for (char& c : utf8)
        if (c == '\\') c = '/';
    out += utf8;
    return out;
}

bool driveIsDirectory(std::string_view windowsPath) {
    auto path = localPath(windowsPath);
    if (!path) return false;
    struct stat st {};
    return ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool driveExists(std::string_view windowsPath) {
    auto path = localPath(windowsPath);
    if (!path) return false;
    struct stat st {};
    // lstat does not follow a final symbolic link, so a dangling link still counts as existing.
    return ::lstat(path->c_str(), &st) == 0;
}

bool driveCreateDirectory(std::string_view windowsPath) {
    auto path = localPath(windowsPath);
    if (!path) return false;
    std::error_code ec;
    // A failure to create the root is ignored here; the mkdir below reports the outcome.
    if (onDriveC(windowsPath)) std::filesystem::create_directories(driveRoot(), ec);
    std::string target = *path;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    return ::mkdir(target.c_str(), 0755) == 0;
}

bool driveWriteFile(std::string_view windowsPath, std::string_view bytes) {
    auto path = localPath(windowsPath);
    if (!path) return false;
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    const char* p = bytes.data();
    size_t left = bytes.size();
    // write may store fewer bytes than asked, so the loop goes on from where it stopped and
    // retries after EINTR.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A failing close also counts as failure, because a write error may be reported only there.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace velmora
