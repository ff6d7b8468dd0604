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

class StagedReleases {
public:
    // The project's staged release, or nullptr.
    const StagedAnswer* find(const Text& name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : &it->second;
    }
    size_t size() const { return byName_.size(); }
    void add(Text name, StagedAnswer answer) { byName_.insert_or_assign(std::move(name), std::move(answer)); }

private:
    std::unordered_map<Text, StagedAnswer> byName_;
};

// Reads the staged releases beside the table `databasePath` (UTF-8): the
// history file and the update files its staged releases need. An update
// file already held by `previous` under the same digest is shared, not read
// again. No history file: an empty set. nullptr and `*why` when the history
// cannot be read; a staged release whose update file is missing or damaged
// is left out and named in `*why` (the rest is returned).
std::shared_ptr<const StagedReleases> loadStagedReleases(const std::string& databasePath,
                                                        const StagedReleases* previous, std::string* why);

}  // namespace velmora
