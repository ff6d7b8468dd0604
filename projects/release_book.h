#pragma once
// ReleaseBook: what was published for each project, and what is being
// released to a share of the clients. Plain data with its text form; the
// file that holds it is release_files.h.
//
// A release is the four values a client can ask for: the update flag, the
// version, the address and the update file (kept by its size and SHA-256;
// the bytes themselves are stored by content beside the table). Each
// project keeps its last kKeptReleases releases, oldest first; the last one
// is the release the table held when the book was written. A staged
// release is one that only a share of the clients gets, until it is
// completed (it becomes the table's) or aborted.
//
// Text form, one line per item, fields separated by one blank, texts as
// lower-case hex of their GBK bytes ("-" for none), so that any byte of a
// name or value survives:
//
//   velmora-releases 1
//   project <name> <next release number>
//   release <number> <unix time> <source> <size> <sha256> <flag> <version> <address>
//   staged <percent> <number> <unix time> <source> <size> <sha256> <flag> <version> <address>
//   end
//
// "release" and "staged" lines belong to the "project" line above them.
// The closing "end" tells a whole file from a cut one.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace velmora {

// How many releases of one project the history keeps.
inline constexpr size_t kKeptReleases = 20;

// Where a release came from.
enum class ReleaseSource {
    Window,    // the window's 新增/修改
    Command,   // project add / set
    Rollback,  // project rollback: a former release made current again
    Staged,    // a staged release completed
    Table,     // found in the table without a record (a table older than its history)
};

std::string_view sourceName(ReleaseSource source);
std::optional<ReleaseSource> sourceNamed(std::string_view name);

// What a client is answered: three texts (GBK) and the update file's digest.
struct ReleaseValues {
    Text flag;
    Text version;
    Text address;
    uint64_t size = 0;
    std::string sha256;  // lower-case hex of the update file (of no bytes for none)
    bool operator==(const ReleaseValues&) const = default;
};

struct Release {
    uint64_t number = 0;  // counts up per project, never reused
    ReleaseValues values;
    int64_t time = 0;     // unix seconds
    ReleaseSource source = ReleaseSource::Command;
    bool operator==(const Release&) const = default;
};

struct StagedRelease {
    Release release;
    int percent = 0;  // 1..100: the share of clients that get it
    bool operator==(const StagedRelease&) const = default;
};

struct ProjectReleases {
    uint64_t nextNumber = 1;
    std::vector<Release> history;  // oldest first, at most kKeptReleases
    std::optional<StagedRelease> staged;
    bool operator==(const ProjectReleases&) const = default;

    // A new number for a release of this project.
    uint64_t takeNumber() { return nextNumber++; }
    // Appends and drops the oldest beyond kKeptReleases.
    void append(Release release);
};

struct ReleaseBook {
    std::map<Text, ProjectReleases> projects;  // by project name (GBK)
    bool operator==(const ReleaseBook&) const = default;

    std::string serialize() const;
    // nullopt and `*why` for a text that is not a whole book.
    static std::optional<ReleaseBook> parse(std::string_view text, std::string* why);
    // The digests of every update file that a kept or staged release needs.
    std::set<std::string> neededFiles() const;
};

}  // namespace velmora
