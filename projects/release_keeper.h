#pragma once
// ReleaseKeeper: keeps the release history in step with the project table.
//
// Every change that the editor makes to a project's flag, version, address
// or update file is a release: noteChange() records it (and stores its
// update file) before the table is saved, finish() writes the history after
// the table was saved. The table is the truth for what is current: when the
// table and the history disagree (a table older than its history, or a crash
// between the two saves), the table's values are taken as a release of
// their own when the project is next looked at (reconcile()), and a staged
// release whose values the table holds counts as completed. So a crash
// anywhere leaves the old or the new state, never a mix.
//
// Staged releases change only the history file; completing one and rolling
// back change the table through the editor, which records them here too.
//
// Not thread-safe; used under the table lock by the one writer.
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "projects/release_book.h"
#include "projects/release_files.h"

namespace velmora {

// A project as the table holds it.
struct ProjectState {
    Text name;
    Text flag;
    Text version;
    Text address;
    std::shared_ptr<const Bytes> data;      // never null
    std::optional<std::string> dataSha256;  // when the caller knows it
};

class ReleaseKeeper {
public:
    // `source`: what the changes noted here are recorded as.
    ReleaseKeeper(std::unique_ptr<ReleaseFiles> files, ReleaseSource source);

    // Reads the history. A damaged file is set aside (see
    // ReleaseFiles::setAsideDamagedBook) and a new history starts; `*note`
    // then says so. False only when the damaged file cannot be set aside.
    bool load(std::string* note);

    void setSource(ReleaseSource source) { source_ = source; }
    // For a reader without the table lock: reconcile() stores no file.
    void setReadOnly() { readOnly_ = true; }
    // The clock of new releases (a test sets it).
    void setClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

    // What the editor's change did to one project: `before` and `after` as
    // the old and the new table hold it (none: added or removed; another
    // name: renamed). Stores the update file of a new release. False and
    // `*why` when that file cannot be stored; the change must then not be
    // saved.
    bool noteChange(const std::optional<ProjectState>& before, const std::optional<ProjectState>& after,
                    std::string* why);
    // The table was saved (`saved`): the history is written. Otherwise the
    // update files that noteChange added go and the history in memory is
    // read again. False and `*why` when the history cannot be written (the
    // table changed all the same; the next look at the project records it).
    bool finish(bool saved, std::string* why);

    // The project's releases brought in line with the table's `current`
    // values (see above); stores the update file of a release taken from the
    // table. Call save() to keep what it changed.
    ProjectReleases& reconcile(const ProjectState& current);
    bool save(std::string* why);

    ReleaseBook& book() { return book_; }
    ReleaseFiles& files() { return *files_; }
    std::time_t now() const { return clock_(); }
    // The values a project state is released as (digests the data unless known).
    static ReleaseValues valuesOf(const ProjectState& state);

private:
    std::unique_ptr<ReleaseFiles> files_;
    ReleaseSource source_;
    std::function<std::time_t()> clock_;
    ReleaseBook book_;
    bool readOnly_ = false;
    std::vector<std::string> addedFiles_;  // stored by the change under way
};

}  // namespace velmora
