#pragma once
// A change to the project table made the way the window makes it, without
// stalling the server: the table is copied under storeLock (a copy of
// references, however large the update files), the update file is read and
// digested, the change is applied to the copy and the copy saved to the
// table's file, all without the lock; only then is the saved table put in
// place under the lock, by a swap. Qt-free.
//
// prepare...() may run on any thread (the window runs it on a worker, so
// that its own thread keeps painting); publishProjectChange() runs on the
// thread that owns the edits (the window thread). Only one change is
// prepared at a time: the window is the table's only writer while it holds
// the table (TableLock), so the copy is still the live table when its
// successor is put in place.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/release_actions.h"
#include "projects/project_editor.h"
#include "service/staged_releases.h"
#include "store/mem_database.h"

namespace velmora {

class UpdateService;

enum class ChangePhase {
    Reading,    // the update file: done/total bytes
    Digesting,  // its SHA-256: done/total bytes
    Saving,     // the table to its file (no byte counts)
};
using ChangeProgress = std::function<void(ChangePhase, uint64_t done, uint64_t total)>;

// A release action on one project (ProjectChangeRequest::Kind::Release).
struct ReleaseActionRequest {
    ReleaseAction action = ReleaseAction::Start;
    int percent = 0;         // Start, Widen: 1..100, checked by the caller
    uint64_t toRelease = 0;  // Rollback: the number of a former release in the history
};

struct ProjectChangeRequest {
    enum class Kind { Add, Modify, Remove, Reload, Release };
    Kind kind = Kind::Add;
    Text id;               // Modify, Remove, Release
    ProjectTexts texts;    // Add
    // Modify (change.data: the update data); a staged release's start: its
    // flag, version, address and update data (the name is not changed).
    ProjectChange change;
    UpdateData data;       // Add
    ReleaseActionRequest release;  // Release
};

struct ProjectChangeResult {
    EditOutcome outcome;
    // The new table, already in its file; set when the change worked.
    std::optional<MemDatabase> table;
    // An update file was loaded: its size and SHA-256 (lower-case hex).
    bool fileLoaded = false;
    uint64_t fileSize = 0;
    std::string fileDigest;
    // Why the release history beside the table was not read or written
    // (UTF-8); empty when it was. The change itself stands.
    std::string releaseProblem;
    // A release action that got as far as the history: what it did, or why
    // it was refused (the outcome is then Done and nothing changed).
    std::optional<ReleaseActionResult> release;
    // The staged releases as the history holds them after the change, to
    // be answered from now on; null when they stay as they were.
    std::shared_ptr<const StagedReleases> staged;
};

// Reads the data's file (when it names one) with progress, then applies
// `request` to a copy of the live table and saves the copy to
// `databasePath`; storeLock is held only while the copy is taken. Reload:
// the table is read from its file instead. Release: the action runs on the
// copy and the history (release_actions.h); only a completion and a
// rollback change the table. After every change that worked the staged
// releases are read from the history again. The live table is not touched.
ProjectChangeResult prepareProjectChange(UpdateService& service, const std::string& databasePath,
                                         ProjectChangeRequest request, const ChangeProgress& progress = {});

// Puts a prepared table and the staged releases read after it in place
// under storeLock (a swap); what they replace is freed after the lock is
// left. Does nothing for a change that did not work.
void publishProjectChange(UpdateService& service, ProjectChangeResult& result);

}  // namespace velmora
