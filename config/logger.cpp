#include "config/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "config/start_folders.h"
#include "platform/clock.h"
#include "platform/drive_paths.h"
#include "platform/file_beside.h"
#include "platform/text_codec.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

const Text& startText() {
    static const Text value = utf8ToGbk(" -- 启动软件 -- ");
    return value;
}

const Text& stopText() {
    static const Text value = utf8ToGbk(" -- 关闭软件 -- ");
    return value;
}

// True when the last character is a backslash. Scans from the start because
// the second byte of a GBK character may be 0x5C as well.
bool endsWithBackslash(const Text& path) {
    bool last = false;
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        last = c == '\\';
        if (c >= 0x81 && c <= 0xFE && i + 1 < path.size()) ++i;
    }
    return last;
}

Text withBackslash(const Text& path) { return endsWithBackslash(path) ? path : path + "\\"; }

bool ensureDirectory(const Text& path) { return driveIsDirectory(path) || driveCreateDirectory(path); }

// Opens the log file `path` (Windows form) for appending, creating it when
// missing: through its folder's descriptor, never through a link, never a
// FIFO or device, so that whoever else can write the folder does not choose
// what this process (perhaps root) writes to.
UniqueFd openLogFile(const Text& path) {
    auto local = localPath(path);
    if (!local) return UniqueFd();
    UniqueFd dir = openFolderBeside(folderOfPath(*local), nullptr);
    if (!dir.valid()) return UniqueFd();
    const std::string name = nameInPath(*local);
    {
        // A read-only file of this user's would refuse the log: made
        // writable for its owner, on the opened file itself.
        UniqueFd existing = openFileAt(dir.get(), name, O_RDONLY, 0, *local, nullptr);
        struct stat st {};
        if (existing.valid() && ::fstat(existing.get(), &st) == 0 && st.st_uid == ::geteuid() &&
            !(st.st_mode & S_IWUSR)) {
            ::fchmod(existing.get(), (st.st_mode & 07777) | S_IWUSR);
        }
    }
    // O_APPEND: another writer of the same file never overwrites our lines.
    return openFileAt(dir.get(), name, O_RDWR | O_CREAT | O_APPEND, 0644, *local, nullptr);
}

}  // namespace

LocalTimestamp localNowWithMillis() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalTimestamp out;
    time_t seconds = ts.tv_sec;
    localTimeOf(seconds, out.time);
    out.millis = static_cast<int>(ts.tv_nsec / 1000000);
    return out;
}

Text logDateText(const std::tm& time) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", time.tm_year + 1900, time.tm_mon + 1, time.tm_mday);
    return buffer;
}

Text logTimestamp(const LocalTimestamp& at) {
    char buffer[64];
    const std::tm& t = at.time;
    std::snprintf(buffer, sizeof buffer, "%d/%d/%d %d:%d:%d %d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, at.millis);
    return buffer;
}

Logger::Logger(LocalClock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = localNowWithMillis;  // an empty clock would throw on the first line
    prepareFolder(kLogRoot, logMarkerPath(), logMarkerText());
}

Logger::~Logger() { close(); }

bool Logger::open(const Text& logName, Text* folder, const Text& subfolder) {
    dateText_ = logDateText(clock_().time);
    const Text sub = subfolder.empty() ? Text() : withBackslash(subfolder);

    Text path = (folder && !folder->empty()) ? withBackslash(*folder) : Text(kLogRoot) + logName + "\\";
    ensureDirectory(path);
    if (!sub.empty()) {
        path += sub;
        ensureDirectory(path);
    }
    path += dateText_ + ".txt";

    // The file is made when it is missing. One that cannot be made or
    // opened leaves the current one open, and logPath_ naming it.
    if (!adopt(openLogFile(path), path)) return false;
    if (folder) *folder = path;
    return true;
}

bool Logger::writeLine(const Text& text) {
    if (fd_ < 0) return false;
    Text line = logTimestamp(clock_());
    line.append(":  ").append(text).append("\r\n");
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Logger::openFile(const Text& path) {
    close();
    return adopt(openLogFile(path), path);
}

bool Logger::adopt(UniqueFd fd, const Text& path) {
    if (!fd.valid()) return false;
    close();
    fd_ = fd.release();
    logPath_ = path;
    writeLine(startText());
    return true;
}

void Logger::close() {
    if (fd_ < 0) return;
    writeLine(stopText() + "\r\n\r\n");
    ::close(fd_);
    fd_ = -1;
}

}  // namespace velmora
