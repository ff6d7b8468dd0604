#pragma once
// The release verbs of the project commands: history, rollback and the
// staged release (start, widen, complete, abort). The caller holds the
// table lock for the verbs that change something, has opened the table into
// `editor` and loaded `keeper`; a refusal goes through `fail` (which says
// "nothing changed" and gives the exit code) and leaves table and history
// as they were.
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/text.h"
#include "projects/project_editor.h"
#include "projects/release_keeper.h"
#include "service/release_counts.h"

namespace velmora {

struct ReleaseRequest {
    Text name;             // GBK
    std::string nameUtf8;  // as typed
    std::optional<Text> flag;
    std::optional<Text> version;
    std::optional<Text> address;
    std::optional<std::string> file;  // a local path
    std::optional<int> percent;       // 1..100, checked by the caller
    bool complete = false;
    bool abort = false;
    bool json = false;
    std::optional<Text> toVersion;  // rollback --to
    std::string toVersionUtf8;
    // Checks and downloads per release as the server saved them; none yet:
    // nullopt.
    std::optional<std::vector<ReleaseCountRow>> counts;
};

using Refusal = std::function<int(const std::string& why)>;

int runHistory(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
               const Refusal& fail);
int runRollback(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
                const Refusal& fail);
int runRelease(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
               const Refusal& fail);

// The checks and downloads of a project's staged and kept releases (the
// table below `project stats NAME`); nothing when it has no history.
void printReleaseCounts(std::ostream& out, const std::string& databasePath, const Text& name);

// "--percent" as typed: a whole number from 1 to 100, else nullopt.
std::optional<int> percentOf(const std::string& text);

}  // namespace velmora
