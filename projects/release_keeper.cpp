#include "projects/release_keeper.h"

#include "projects/sha256.h"

namespace velmora {

ReleaseKeeper::ReleaseKeeper(std::unique_ptr<ReleaseFiles> files, ReleaseSource source)
    : files_(std::move(files)), source_(source), clock_([] { return std::time(nullptr); }) {}

bool ReleaseKeeper::load(std::string* note) {
    std::string why;
    switch (files_->readBook(&book_, &why)) {
    case ReleaseFiles::BookState::Missing:
    case ReleaseFiles::BookState::Read:
        return true;
    case ReleaseFiles::BookState::Damaged:
        break;
    }
    book_ = ReleaseBook();
    std::string asideWhy;
    if (!files_->setAsideDamagedBook(&asideWhy)) {
        *note = why + "; " + asideWhy;
        return false;
    }
    *note = why + "; it was set aside and a new release history starts";
    return true;
}

ReleaseValues ReleaseKeeper::valuesOf(const ProjectState& state) {
    ReleaseValues v;
    v.flag = state.flag;
    v.version = state.version;
    v.address = state.address;
    v.size = state.data->size();
    v.sha256 = state.dataSha256 ? *state.dataSha256 : sha256Hex(*state.data);
    return v;
}

ProjectReleases& ReleaseKeeper::reconcile(const ProjectState& current) {
    ProjectReleases& p = book_.projects[current.name];
    const ReleaseValues v = valuesOf(current);
    if (p.staged && p.staged->release.values == v) {
        // The table holds the staged release: it was completed, and a crash
        // came before the history said so.
        Release r = p.staged->release;
        r.source = ReleaseSource::Staged;
        p.staged.reset();
        if (p.history.empty() || p.history.back().values != v) p.append(std::move(r));
        return p;
    }
    if (!p.history.empty() && p.history.back().values == v) return p;
    if (v.size > 0 && !readOnly_) {
        bool added = false;
        std::string ignored;
        // Without its file the release is still listed; a rollback to it is
        // then refused.
        files_->storeFile(*current.data, v.sha256, &added, &ignored);
    }
    p.append(Release{p.takeNumber(), v, clock_(), ReleaseSource::Table});
    return p;
}

bool ReleaseKeeper::noteChange(const std::optional<ProjectState>& before, const std::optional<ProjectState>& after,
                               std::string* why) {
    if (before && (!after || after->name != before->name)) {
        // Removed or renamed: the history goes with the name.
        auto node = book_.projects.extract(before->name);
        if (!after) return true;
        book_.projects.erase(after->name);
        if (!node.empty()) {
            node.key() = after->name;
            book_.projects.insert(std::move(node));
        }
    }
    if (!after) return true;
    std::optional<std::string> beforeSha;
    if (before) {
        ProjectState old = *before;
        old.name = after->name;
        const ProjectReleases& p = reconcile(old);
        beforeSha = p.history.back().values.sha256;
    } else {
        // A new project starts a history of its own.
        book_.projects.erase(after->name);
    }
    ProjectState now = *after;
    // Data kept as it was needs no second digest.
    if (!now.dataSha256 && before && before->data == after->data) now.dataSha256 = beforeSha;
    const ReleaseValues v = valuesOf(now);
    ProjectReleases& p = book_.projects[after->name];
    // A rename alone, or a change to the same values, is no release.
    if (!p.history.empty() && p.history.back().values == v) return true;
    if (v.size > 0) {
        bool added = false;
        if (!files_->storeFile(*after->data, v.sha256, &added, why)) return false;
        if (added) addedFiles_.push_back(v.sha256);
    }
    Release r{0, v, clock_(), source_};
    if (p.staged && p.staged->release.values == v) {
        r.number = p.staged->release.number;
        r.source = ReleaseSource::Staged;
        p.staged.reset();
    } else {
        r.number = p.takeNumber();
    }
    p.append(std::move(r));
    return true;
}

bool ReleaseKeeper::finish(bool saved, std::string* why) {
    if (!saved) {
        for (const std::string& sha : addedFiles_) files_->removeFile(sha);
        addedFiles_.clear();
        std::string ignored;
        if (files_->readBook(&book_, &ignored) == ReleaseFiles::BookState::Damaged) book_ = ReleaseBook();
        return true;
    }
    addedFiles_.clear();
    return save(why);
}

bool ReleaseKeeper::save(std::string* why) {
    if (!files_->writeBook(book_, why)) return false;
    // Files of releases beyond the kept ones, or of removed projects, go.
    files_->removeLeftovers();
    return true;
}

}  // namespace velmora
