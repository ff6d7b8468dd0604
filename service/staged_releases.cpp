/*
 * Builds the served set for each project from the release book: a counter for the newest release
 * in the history and, when a release is staged, its texts, update bytes and a second counter. It
 * also tells the counts which releases to keep. Problems with one staged release go into `why`
 * while the rest of the set is still built.
 */
#include "service/staged_releases.h"

#include "platform/text_codec.h"
#include "projects/project_columns.h"
#include "projects/release_files.h"

#include <set>

namespace velmora {

const Bytes& StagedAnswer::textOf(int32_t column) const {
    static const Bytes none;
    switch (column) {
    case kFlagColumn:
        return flag;
    case kVersionColumn:
        return version;
    case kAddressColumn:
        return address;
    default:
        return none;
    }
}

std::shared_ptr<const StagedReleases> loadStagedReleases(const std::string& databasePath,
                                                        const StagedReleases* previous, ReleaseCounts& counts,
                                                        std::string* why) {
    why->clear();
    std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath, why);
    auto out = std::make_shared<StagedReleases>();
    // Returns without calling keepOnly, so the kept releases stay as they were.
    if (!files) return out;  // no table folder yet: nothing staged
    why->clear();
    ReleaseBook book;
    // A damaged book returns nullptr and leaves the counts untouched.
    if (files->readBook(&book, why) == ReleaseFiles::BookState::Damaged) return nullptr;
    std::set<ReleaseKey> kept;
    for (const auto& [name, releases] : book.projects) {
        ServedProject served;
        for (const Release& r : releases.history) kept.insert({name, r.number});
        // A project with no history gets no current counter, and its answers go uncounted.
        if (!releases.history.empty()) served.current = counts.counterFor(name, releases.history.back().number);
        if (!releases.staged) {
            out->add(name, std::move(served));
            continue;
        }
        const Release& r = releases.staged->release;
        kept.insert({name, r.number});
        StagedAnswer answer;
        answer.release = r.number;
        answer.percent = releases.staged->percent;
        answer.flag = r.values.flag;
        answer.version = r.values.version;
        answer.address = r.values.address;
        answer.sha256 = r.values.sha256;
        if (r.values.size == 0) {
            answer.data = std::make_shared<const Bytes>();
        } else if (const StagedAnswer* held = previous ? previous->findStaged(name) : nullptr;
                   held && held->sha256 == r.values.sha256) {
            answer.data = held->data;
        } else if (std::optional<Bytes> bytes = files->readFile(r.values.sha256, r.values.size)) {
            answer.data = std::make_shared<const Bytes>(std::move(*bytes));
        } else {
            *why += (why->empty() ? "" : "; ") + std::string("the update file of the staged release #") +
                    std::to_string(r.number) + " of " + gbkToUtf8(name) +
                    " is missing or damaged; that project answers its current release only";
            out->add(name, std::move(served));
            continue;
        }
        served.hasStaged = true;
        served.staged = std::move(answer);
        served.stagedCounts = counts.counterFor(name, r.number);
        out->add(name, std::move(served));
    }
    // Called after every counterFor() above.
    counts.keepOnly(std::move(kept));
    return out;
}

}  // namespace velmora
