/*
 * Builds the name filter that the statistics load with, from two immutable sets: the project names
 * read from the table, and the relative paths of the regular files found by a bounded walk of the
 * public folder. walk recurses through real folders only and charges every entry it reads to one
 * budget that is shared across the whole tree. Each set is held by a shared_ptr that its lambda
 * captures, so copies of the filter share one set. The service overload copies the names under
 * storeLock and walks the folder after releasing it.
 */
#include "service/stats_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/file_beside.h"
#include "platform/unique_fd.h"
#include "projects/project_columns.h"
#include "service/update_service.h"

namespace velmora {
namespace {

// Folders nested deeper than this are not entered, which bounds the recursion whatever the budget
// allows.
constexpr int kMaxDepth = 32;

void walk(int dirFd, const std::string& prefix, int depth, size_t& budget, std::unordered_set<std::string>& out) {
    const std::vector<std::string> names = namesInFolder(dirFd, budget);
    // Every name read, whether file, folder or other, spends the shared budget, so later siblings
    // and deeper folders get only what is left.
    budget -= names.size();
    for (const std::string& name : names) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW classifies a link as a link, so a link to a folder never passes
        // S_ISDIR and is never entered.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) continue;
            UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The prefix grows by "name/" per level, so a file c.txt in a/b is counted as
            // "a/b/c.txt".
            if (sub.valid()) walk(sub.get(), prefix + name + "/", depth + 1, budget, out);
            continue;
        }
        // A link to a file counts as the file (the server follows links
        // that stay inside); where it leads matters not for a filter.
        if (S_ISLNK(st.st_mode) && ::fstatat(dirFd, name.c_str(), &st, 0) != 0) continue;
        if (S_ISREG(st.st_mode)) out.insert(prefix + name);
    }
}

}  // namespace

std::unordered_set<std::string> publicFileNames(const std::string& publicDir, size_t limit) {
    std::unordered_set<std::string> out;
    UniqueFd root(::open(publicDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A public folder that cannot be opened gives an empty set.
    if (!root.valid()) return out;
    size_t budget = limit;
    walk(root.get(), "", 0, budget, out);
    return out;
}

StatsNameFilter statsNameFilter(std::vector<Text> projects, const std::string& publicDir) {
    auto projectSet = std::make_shared<const std::unordered_set<std::string>>(projects.begin(), projects.end());
    auto fileSet = std::make_shared<const std::unordered_set<std::string>>(publicFileNames(publicDir));
    StatsNameFilter filter;
    // Each lookup builds a std::string from the view, because the sets hold std::string.
    filter.project = [projectSet](std::string_view name) { return projectSet->contains(std::string(name)); };
    filter.file = [fileSet](std::string_view name) { return fileSet->contains(std::string(name)); };
    return filter;
}

StatsNameFilter statsNameFilter(UpdateService& service) {
    std::vector<Text> names;
    {
        // Held so that a reload, which swaps projectStore under this lock, cannot replace the
        // table between goTo and getValue.
        std::lock_guard<Lock> hold(service.storeLock);
        MemDatabase& table = service.projectStore;
        const int32_t count = table.recordCount();
        // Records are numbered from 1 to recordCount.
        for (int32_t record = 1; record <= count; ++record) {
            table.goTo(record);
            names.push_back(table.getValue(kNameColumn));
        }
    }
    return statsNameFilter(std::move(names), service.publicDir);
}

}  // namespace velmora
