#pragma once
// The release actions on one project, shared by the project commands and
// the window: start a staged release, change its share, complete or abort
// it, and make a former release current again. Qt-free.
//
// The caller holds the table lock, has opened the table into `editor`
// (which records its changes in `keeper`) and has brought the project's
// releases in line with the table (ReleaseKeeper::reconcile), which gives
// `releases`. A refusal changes neither the table nor the history; the
// caller says it in its own words from the result.
#include <optional>
#include <string>

#include "projects/project_editor.h"
#include "projects/release_keeper.h"

namespace velmora {

enum class ReleaseAction { Start, Widen, Complete, Abort, Rollback };

enum class ReleaseRefusal {
    None,
    NoStaged,         // widen, complete, abort: no staged release is under way
    StagedUnderWay,   // start, rollback: `staged` is under way
    SameValues,       // start: the new values are those of the current release
    KeptFileMissing,  // complete, rollback: the update file of `release` is missing or damaged
    EditFailed,       // the table refused the change: `why` (UTF-8)
    SaveFailed,       // the history or an update file could not be written: `why`
};

struct ReleaseActionResult {
    ReleaseRefusal refusal = ReleaseRefusal::None;
    // Start, widen: the staged release as it is now; abort: the one that
    // went; StagedUnderWay: the one under way.
    std::optional<StagedRelease> staged;
    // Complete, rollback: the release made current (KeptFileMissing: the
    // one whose file is missing).
    Release release;
    int wasPercent = 0;  // widen: the share before
    std::string why;
    bool ok() const { return refusal == ReleaseRefusal::None; }
};

// A project as the table holds it, for ReleaseKeeper::reconcile.
ProjectState stateOf(const ProjectRecord& record);

// `next`: the project with the new values (its update file read already).
ReleaseActionResult startStagedRelease(ReleaseKeeper& keeper, ProjectReleases& releases, const ProjectState& next,
                                       int percent, ReleaseSource source);
ReleaseActionResult widenStagedRelease(ReleaseKeeper& keeper, ProjectReleases& releases, int percent);
// The staged release becomes the table's (and so the current one).
ReleaseActionResult completeStagedRelease(ProjectEditor& editor, ReleaseKeeper& keeper, const ProjectRecord& record,
                                          const ProjectReleases& releases);
ReleaseActionResult abortStagedRelease(ReleaseKeeper& keeper, ProjectReleases& releases);
// `target`, one of the project's kept releases, becomes the table's again,
// with its update file byte for byte; recorded as a rollback.
ReleaseActionResult rollBackTo(ProjectEditor& editor, ReleaseKeeper& keeper, const ProjectRecord& record,
                               const ProjectReleases& releases, const Release& target);

}  // namespace velmora
