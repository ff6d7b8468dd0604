/*
 * Carries out the release actions on one project. A staged release lives only in the releases book
 * that the keeper saves, while completing it or rolling back writes a release's values and kept
 * update file into the table through the editor. Start, widen and abort change the book in memory
 * and save it at once; if that save fails they put the book back as it was, and start also removes
 * a file it stored for that release alone. makeCurrent is the shared path for complete and
 * rollback. Each refusal comes back in a ReleaseActionResult with its reason set.
 */
#include "app/release_actions.h"

#include "platform/text_codec.h"

namespace velmora {
namespace {

// The update file of a release, from the files kept beside the table.
std::optional<Bytes> fileOf(ReleaseKeeper& keeper, const Release& r) {
    // Size 0 means the release has no update file: an empty buffer is returned without asking the
    // file store, so it is never reported missing.
    if (r.values.size == 0) return Bytes();
    return keeper.files().readFile(r.values.sha256, r.values.size);
}

// Puts the release's values and update file into the table as the
// project's current release; the editor records it in the history.
ReleaseActionResult makeCurrent(ProjectEditor& editor, ReleaseKeeper& keeper, const ProjectRecord& record,
                                const Release& release) {
    ReleaseActionResult result;
    result.release = release;
    std::optional<Bytes> data = fileOf(keeper, release);
    // Nothing has changed yet when the file cannot be read, so this refusal leaves the table and
    // the history as they were.
    if (!data) {
        result.refusal = ReleaseRefusal::KeptFileMissing;
        return result;
    }
    ProjectChange change;
    change.flag = release.values.flag;
    change.version = release.values.version;
    change.address = release.values.address;
    change.data.source = UpdateData::Source::File;
    change.data.bytes = std::move(*data);
    change.data.sha256 = release.values.sha256;
    // One modify on the record's id carries all four values and the data; the editor records the
    // change in the history through the keeper.
    const EditOutcome outcome = editor.modify(record.id, std::move(change));
    if (!outcome.ok()) {
        result.refusal = ReleaseRefusal::EditFailed;
        // The editor's message is GBK, while the result's `why` is UTF-8.
        result.why = gbkToUtf8(outcome.message);
    }
    return result;
}

ReleaseActionResult refused(ReleaseRefusal refusal, std::optional<StagedRelease> staged = std::nullopt) {
    ReleaseActionResult result;
    result.refusal = refusal;
    result.staged = std::move(staged);
    return result;
}

}  // namespace

ProjectState stateOf(const ProjectRecord& record) {
    ProjectState s;
    s.name = record.texts.name;
    s.flag = record.texts.flag;
    s.version = record.texts.version;
    s.address = record.texts.address;
    // The record's data is copied into a shared buffer that the state holds read-only.
    s.data = std::make_shared<const Bytes>(record.data);
    return s;
}

ReleaseActionResult startStagedRelease(ReleaseKeeper& keeper, ProjectReleases& releases, const ProjectState& next,
                                       int percent, ReleaseSource source) {
    // Only one staged release may be under way at a time; it is returned so that the caller can
    // name it.
    if (releases.staged) return refused(ReleaseRefusal::StagedUnderWay, releases.staged);
    const ReleaseValues values = ReleaseKeeper::valuesOf(next);
    // Compared only with the last release in the history; when the history is empty this check
    // never refuses.
    if (!releases.history.empty() && values == releases.history.back().values) {
        return refused(ReleaseRefusal::SameValues);
    }
    ReleaseActionResult result;
    bool added = false;
    // The file is stored before the book names it, and only when the size is nonzero; `added`
    // tells whether this call created it.
    if (values.size > 0 && !keeper.files().storeFile(*next.data, values.sha256, &added, &result.why)) {
        result.refusal = ReleaseRefusal::SaveFailed;
        return result;
    }
    // The new release gets the next number, the keeper's time and the given source, and `percent`
    // is its share.
    releases.staged = StagedRelease{Release{releases.takeNumber(), values, keeper.now(), source}, percent};
    result.staged = releases.staged;
    if (!keeper.save(&result.why)) {
        // The book in memory goes back to the file's; a file stored for
        // this release alone goes too.
        releases.staged.reset();
        if (added) keeper.files().removeFile(values.sha256);
        result.refusal = ReleaseRefusal::SaveFailed;
    }
    return result;
}

ReleaseActionResult widenStagedRelease(ReleaseKeeper& keeper, ProjectReleases& releases, int percent) {
    if (!releases.staged) return refused(ReleaseRefusal::NoStaged);
    ReleaseActionResult result;
    // The former share is kept both for the caller's report and for restoring it if the save
    // fails.
    result.wasPercent = releases.staged->percent;
    releases.staged->percent = percent;
    result.staged = releases.staged;
    if (!keeper.save(&result.why)) {
        releases.staged->percent = result.wasPercent;
        result.refusal = ReleaseRefusal::SaveFailed;
    }
    return result;
}

ReleaseActionResult completeStagedRelease(ProjectEditor& editor, ReleaseKeeper& keeper, const ProjectRecord& record,
                                          const ProjectReleases& releases) {
    if (!releases.staged) return refused(ReleaseRefusal::NoStaged);
    // A copy: the editor's record of the change rewrites `releases`.
    const StagedRelease staged = *releases.staged;
    // Unlike the other staged actions, this one does not call keeper.save itself; the change goes
    // through the editor.
    ReleaseActionResult result = makeCurrent(editor, keeper, record, staged.release);
    result.staged = staged;
    return result;
}

ReleaseActionResult abortStagedRelease(ReleaseKeeper& keeper, ProjectReleases& releases) {
    if (!releases.staged) return refused(ReleaseRefusal::NoStaged);
    ReleaseActionResult result;
    result.staged = releases.staged;
    // The staged release is dropped before saving and is put back from the copy in `result` if the
    // save fails; its stored file is left in place.
    releases.staged.reset();
    if (!keeper.save(&result.why)) {
        releases.staged = result.staged;
        result.refusal = ReleaseRefusal::SaveFailed;
    }
    return result;
}

ReleaseActionResult rollBackTo(ProjectEditor& editor, ReleaseKeeper& keeper, const ProjectRecord& record,
                               const ProjectReleases& releases, const Release& target) {
    if (releases.staged) return refused(ReleaseRefusal::StagedUnderWay, releases.staged);
    // A copy: `target` lies in the history that the change rewrites.
    const Release chosen = target;
    // Set before the modify so that the change the editor records is marked as a rollback.
    keeper.setSource(ReleaseSource::Rollback);
    return makeCurrent(editor, keeper, record, chosen);
}

}  // namespace velmora
