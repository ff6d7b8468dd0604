#pragma once
// ReleaseFiles: the files of the release history beside the project table.
//
//   <table>.releases        the ReleaseBook (release_book.h), replaced whole
//   <table>.files/<sha256>  the update file of every kept or staged release,
//                           stored once by its content
//
// Both live in the table's folder and travel with the table. Every file is
// named relative to the open folder, never through a symbolic link, opened
// without waiting and refused unless it is a regular file; a new file is
// written to "<name>.tmp-XXXXXX" beside its place, given its owner on the
// descriptor, flushed to disk and renamed over the name, so a reader (or a
// crash) sees the old file or the new one. What a crash leaves behind goes
// with removeLeftovers(), which the table's own leftover cleanup calls.
//
// Owns the folder's descriptor when it opened it (openBeside), borrows it
// otherwise. One thread uses an instance; the table lock keeps writers apart.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/unique_fd.h"
#include "projects/release_book.h"

namespace velmora {

class ReleaseFiles {
public:
    // The table `tableName` in the open folder `folderFd` (borrowed). Files
    // and folders that root makes go to `owner`/`group` (-1: the writer's).
    ReleaseFiles(int folderFd, std::string tableName, uid_t owner = static_cast<uid_t>(-1),
                 gid_t group = static_cast<gid_t>(-1));
    // The folder of `databasePath`, opened by its path (a program that owns
    // its data folder: the window, the server). nullptr and `*why` when the
    // folder cannot be opened.
    static std::unique_ptr<ReleaseFiles> openBeside(const std::string& databasePath, std::string* why);
    ReleaseFiles(const ReleaseFiles&) = delete;
    ReleaseFiles& operator=(const ReleaseFiles&) = delete;

    static std::string bookNameFor(const std::string& tableName) { return tableName + ".releases"; }
    static std::string countsNameFor(const std::string& tableName) { return tableName + ".release-counts"; }
    static std::string filesFolderFor(const std::string& tableName) { return tableName + ".files"; }

    enum class BookState {
        Missing,  // no book yet: an empty one
        Read,
        Damaged,  // unreadable or not a whole book; `*why` says why
    };
    BookState readBook(ReleaseBook* book, std::string* why) const;
    // Replaces the book atomically.
    bool writeBook(const ReleaseBook& book, std::string* why);
    // Renames a damaged book to "<book>.damaged-<unix time>", so that a new
    // history can start without losing what the old file held.
    bool setAsideDamagedBook(std::string* why);

    // Stores the update file `bytes` under its digest; a file already stored
    // under it is kept (`*added` false).
    bool storeFile(const Bytes& bytes, const std::string& sha256, bool* added, std::string* why);
    // Removes a stored file (one that a failed change added).
    void removeFile(const std::string& sha256);
    // The stored file, checked against its size and digest; nullopt when it
    // is missing or damaged.
    std::optional<Bytes> readFile(const std::string& sha256, uint64_t size) const;

    // Removes the temporaries of saves ended by a crash, and stored files
    // that no release of the book needs (none while the book is damaged).
    // Call with the table lock held. Returns how many went.
    int removeLeftovers();

    // The servers' counts per release (see service/release_counts.h), kept
    // beside the book: read whole (nullopt when missing or unreadable) and
    // replaced atomically.
    std::optional<Bytes> readCounts() const;
    bool writeCounts(std::string_view text, std::string* why);
    // The counts' temporaries that a crashed save left: only a writer of
    // the counts removes them (a server, before its first save), holding
    // the lock that every save of the counts holds, so that no save is
    // under way.
    int removeCountsLeftovers();

    // Where the book is, for messages.
    std::string bookPath() const;

private:
    UniqueFd openFilesFolder(bool create, std::string* why) const;

    UniqueFd owned_;   // the folder, when openBeside opened it
    int folderFd_;     // borrowed or owned_
    std::string tableName_;
    std::string shownFolder_;  // for messages; may be empty
    uid_t owner_;
    gid_t group_;
};

}  // namespace velmora
