#pragma once
// The staged releases that a running server answers: for each project with
// a release under way, its four values and the share of clients that get
// them (release_choice.h chooses the clients). Loaded from the release
// history beside the project table (projects/release_files.h) and swapped
// in whole, like the table: a set, once built, never changes, so a query
// that read a value from it may keep using it.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/text.h"
#include "service/release_counts.h"

namespace velmora {

struct StagedAnswer {
    uint64_t release = 0;  // the release's number, part of the client choice
    int percent = 0;       // 1..100
    Bytes flag;            // "sfgx"
    Bytes version;         // "zxbbh"
    Bytes address;         // "gxdz"
    std::shared_ptr<const Bytes> data;  // "gxwj"; never null
    std::string sha256;                 // of `data`

    // The value of a project-table column (3..5); empty for any other.
    const Bytes& textOf(int32_t column) const;
};

// A project with a release history, as the query path serves it: the
// counters of its current release and, when one is under way, its staged
// release. Counters belong to the ReleaseCounts and outlive every set.
struct ServedProject {
    ReleaseCounter* current = nullptr;  // the current release's (the newest of the history)
    bool hasStaged = false;
    StagedAnswer staged;
    ReleaseCounter* stagedCounts = nullptr;
};

class StagedReleases {
public:
    // The project's entry, or nullptr (no history).
    const ServedProject* find(const Text& name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : &it->second;
    }
    // The project's staged release, or nullptr.
    const StagedAnswer* findStaged(const Text& name) const {
        const ServedProject* p = find(name);
        return p && p->hasStaged ? &p->staged : nullptr;
    }
    // How many staged releases are under way.
    size_t size() const { return staged_; }
    void add(Text name, ServedProject project) {
        if (project.hasStaged) ++staged_;
        byName_.insert_or_assign(std::move(name), std::move(project));
    }

private:
    std::unordered_map<Text, ServedProject> byName_;
    size_t staged_ = 0;
};

// Reads the staged releases beside the table `databasePath` (UTF-8): the
// history file and the update files its staged releases need. An update
// file already held by `previous` under the same digest is shared, not read
// again. No history file: an empty set. nullptr and `*why` when the history
// cannot be read; a staged release whose update file is missing or damaged
// is left out and named in `*why` (the rest is returned). The releases'
// counters come from `counts`, which from then on keeps the counts of the
// releases that the history keeps and of the staged ones.
std::shared_ptr<const StagedReleases> loadStagedReleases(const std::string& databasePath,
                                                        const StagedReleases* previous, ReleaseCounts& counts,
                                                        std::string* why);

}  // namespace velmora
