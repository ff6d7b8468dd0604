#pragma once
// TableFolder: the project table's folder, opened the way a command run by
// root must open a folder that another user (the service) can write.
//
// The data folder is opened once, by the path given; each folder below it is
// opened relative to its parent, never through a symbolic link, and must
// belong to the user running the command, to root, or to the data folder's
// owner: anything else is refused with a message that names it. The table
// file and its lock files are then named relative to the table folder and
// never followed when they are links (FileAt). The one link that is followed
// is a table file that the user running the command (or root) made a link:
// its target is the file read and replaced, and the link stays.
//
// New folders, lock files and tables that root makes are given to the owner
// of the folder they are made in, so that the service can use them.
// Owns its descriptors; not copyable. One thread uses an instance.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "store/file_at.h"

namespace velmora {

// The table file's folders below the data folder and its name, from its
// full local path; nullopt when the path does not lie below the data folder.
std::optional<std::vector<std::string>> componentsBelow(const std::string& root, const std::string& file);

class TableFolder {
public:
    // Opens `dataDir`, then each of `below` in turn (the table folder is the
    // last). With `create`, missing folders are made. nullptr and `*error`
    // (UTF-8) when a component is refused or cannot be opened; a table
    // folder that is missing without `create` gives a folder without a
    // table (folderFd() is then -1).
    static std::unique_ptr<TableFolder> open(const std::string& dataDir, const std::vector<std::string>& below,
                                             const std::string& fileName, bool create, std::string* error);
    // Looks at the table file `fileName` in the table folder: a regular
    // file, a link that is followed, or none yet. Call it with the table
    // lock held, so that the answer stays true. False and `*error` when the
    // file (or a link's target) is refused.
    bool examineTable(std::string* error);
    TableFolder(const TableFolder&) = delete;
    TableFolder& operator=(const TableFolder&) = delete;

    // The table folder, where the lock files are; -1 when it does not exist.
    int folderFd() const { return folder_.get(); }
    // Owner and group of the table folder: what root's new files there get.
    uid_t folderOwner() const { return folderOwner_; }
    gid_t folderGroup() const { return folderGroup_; }
    const std::string& fileName() const { return fileName_; }

    // The file the table is read from and saved to: the table file, or the
    // target of its link, in the folder that holds it. Its owner and group
    // are what a root user's save gives the new file (the owner of that
    // folder); -1 for anyone else.
    FileAt table() const;
    bool tableExists() const { return tableExists_; }
    // Where the table is, for messages (after examineTable).
    const std::string& tablePath() const { return tablePath_; }

    // Removes the "<table>.tmp-XXXXXX" files that a save ended by a crash
    // left beside the table, and the release history's leftovers (see
    // ReleaseFiles::removeLeftovers). Call with the table lock held: no save is then
    // under way. Returns how many were removed.
    int removeLeftoverTemporaries();
    // The same without the caller holding the table lock: the lock is taken
    // only when it is free at once (no save of the window or of a command is
    // under way), and nothing is removed when it is not. For readers: a
    // server start, a command that changes nothing.
    int removeLeftoversWhenIdle();
    // Opens the folder of `tableFile` below `dataDir` (creating nothing) and
    // removes leftovers as removeLeftoversWhenIdle does: what a server start
    // does. Returns how many were removed.
    static int removeLeftoversOf(const std::string& dataDir, const std::string& tableFile);

private:
    TableFolder() = default;

    UniqueFd data_;
    UniqueFd folder_;
    uid_t self_ = 0;
    uid_t dataOwner_ = 0;
    uid_t folderOwner_ = 0;
    gid_t folderGroup_ = 0;
    std::string fileName_;
    UniqueFd targetFolder_;  // the folder of a link's target; invalid when the table is no link
    std::string targetName_;
    uid_t targetOwner_ = static_cast<uid_t>(-1);
    gid_t targetGroup_ = static_cast<gid_t>(-1);
    bool tableExists_ = false;
    std::string filePath_;   // the table file's own path
    std::string tablePath_;  // the same, with a link's target
};

}  // namespace velmora
