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
};

using Refusal = std::function<int(const std::string& why)>;

int runHistory(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
               const Refusal& fail);
int runRollback(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
                const Refusal& fail);
int runRelease(ProjectEditor& editor, ReleaseKeeper& keeper, const ReleaseRequest& request, std::ostream& out,
               const Refusal& fail);

// "--percent" as typed: a whole number from 1 to 100, else nullopt.
std::optional<int> percentOf(const std::string& text);

}  // namespace velmora
