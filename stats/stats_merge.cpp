#include "stats/stats_merge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

#include "platform/file_beside.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

// The lock of the statistics file, held from construction to destruction.
class StatsFileLock {
public:
    StatsFileLock(const FsPath& file, std::string* why) {
        const std::string path = file.str();
        UniqueFd folder = openFolderBeside(folderOfPath(path), why);
        if (!folder.valid()) return;
        const std::string name = nameInPath(path) + ".lock";
        fd_ = openFileAt(folder.get(), name, O_RDWR | O_CREAT, 0600, path + ".lock", why);
        if (!fd_.valid()) return;
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            *why = "cannot lock " + path + ".lock: " + std::strerror(errno);
            fd_.reset();
            return;
        }
    }
    ~StatsFileLock() {
        if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
    }
    StatsFileLock(const StatsFileLock&) = delete;
    StatsFileLock& operator=(const StatsFileLock&) = delete;
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

}  // namespace

StatsMerge mergeIntoStatsFile(const FsPath& file, StatsHistory counted, const std::vector<ProjectRename>& renames,
                              DayNumber today, const StatsNameFilter& keep) {
    StatsMerge out;
    StatsFileLock lock(file, &out.why);
    if (!lock.held()) return out;
    // As at a start: a file that cannot be used is set aside, not lost.
    StatsFileOpen opened = openStatsFile(file, keep);
    out.message = std::move(opened.message);
    StatsHistory merged = std::move(opened.history);
    for (const ProjectRename& r : renames) {
        renameProject(merged, r.from, r.to);
        renameProject(counted, r.from, r.to);
    }
    merged.add(counted);
    merged.prune(today);
    if (!writeStatsFile(file, merged, &out.why)) return out;
    out.ok = true;
    out.merged = std::move(merged);
    return out;
}

}  // namespace velmora
