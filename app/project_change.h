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

#include "projects/project_editor.h"
#include "store/mem_database.h"

namespace velmora {

class UpdateService;

enum class ChangePhase {
    Reading,    // the update file: done/total bytes
    Digesting,  // its SHA-256: done/total bytes
    Saving,     // the table to its file (no byte counts)
};
using ChangeProgress = std::function<void(ChangePhase, uint64_t done, uint64_t total)>;

struct ProjectChangeRequest {
    enum class Kind { Add, Modify, Remove, Reload };
    Kind kind = Kind::Add;
    Text id;               // Modify, Remove
    ProjectTexts texts;    // Add
    ProjectChange change;  // Modify (change.data: the update data)
    UpdateData data;       // Add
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
};

// Reads the data's file (when it names one) with progress, then applies
// `request` to a copy of the live table and saves the copy to
// `databasePath`; storeLock is held only while the copy is taken. Reload:
// the table is read from its file instead. The live table is not touched.
ProjectChangeResult prepareProjectChange(UpdateService& service, const std::string& databasePath,
                                         ProjectChangeRequest request, const ChangeProgress& progress = {});

// Puts a prepared table in place under storeLock (a swap); the table it
// replaces is freed after the lock is left. Does nothing for a change that
// did not work.
void publishProjectChange(UpdateService& service, ProjectChangeResult& result);

}  // namespace velmora
