#include "app/project_change.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/release_messages.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/release_keeper.h"
#include "projects/sha256.h"
#include "service/update_service.h"

namespace velmora {
namespace {

// The digest goes over the bytes in pieces of this size, each reported.
constexpr size_t kDigestPiece = 4 << 20;

// Reads and digests the file that `data` names, before any table is
// touched. A file that cannot be read whole is left to the editor, which
// tries once more and refuses the change with its own message.
void loadFile(UpdateData& data, ProjectChangeResult& result, const ChangeProgress& progress) {
    if (data.source != UpdateData::Source::File || data.bytes) return;
    std::optional<Bytes> bytes = readWholeFile(data.path, [&progress](uint64_t done, uint64_t total) {
        if (progress) progress(ChangePhase::Reading, done, total);
    });
    if (!bytes) return;
    Sha256 digest;
    const uint64_t total = bytes->size();
    for (size_t at = 0; at < bytes->size(); at += kDigestPiece) {
        const size_t n = std::min(kDigestPiece, bytes->size() - at);
        digest.add(std::string_view(bytes->data() + at, n));
        if (progress) progress(ChangePhase::Digesting, at + n, total);
    }
    result.fileLoaded = true;
    result.fileSize = total;
    result.fileDigest = digest.hex();
    if (!result.fileDigest.empty()) data.sha256 = result.fileDigest;
    data.bytes = std::move(bytes);
}

// The staged releases as the history holds them now: every change of the
// window may have moved the current release or a staged one, and the
// running server answers from this set. Read here, off storeLock; the
// update files that the set in service holds already are shared.
void loadStaged(UpdateService& service, const std::string& databasePath, ProjectChangeResult& result) {
    std::shared_ptr<const StagedReleases> previous;
    {
        std::lock_guard<Lock> hold(service.storeLock);
        previous = service.staged;
    }
    std::string why;
    result.staged = loadStagedReleases(databasePath, previous.get(), service.releaseCounts, &why);
    if (!why.empty() && result.releaseProblem.empty()) result.releaseProblem = why;
}

EditOutcome refusedWith(EditStatus status, Text message) {
    EditOutcome outcome;
    outcome.status = status;
    outcome.message = std::move(message);
    return outcome;
}

// The project with the values that a staged release starts with: the
// change's texts and update data over the table's.
ProjectState startingState(const ProjectRecord& record, const ProjectChange& change) {
    ProjectState next = stateOf(record);
    if (change.flag) next.flag = *change.flag;
    if (change.version) next.version = *change.version;
    if (change.address) next.address = *change.address;
    switch (change.data.source) {
        case UpdateData::Source::Keep:
            break;
        case UpdateData::Source::Clear:
            next.data = std::make_shared<const Bytes>();
            break;
        case UpdateData::Source::File:
            next.data = std::make_shared<const Bytes>(*change.data.bytes);
            next.dataSha256 = change.data.sha256;
            break;
    }
    return next;
}

// A release action on the project `request.id` of the copy that `editor`
// edits. A refusal before the history is looked at goes to the outcome;
// the action's own result to `result.release`. True when the table changed.
bool runReleaseAction(ProjectEditor& editor, ReleaseKeeper* keeper, ProjectChangeRequest& request,
                      ProjectChangeResult& result) {
    if (!keeper) {
        result.outcome = refusedWith(EditStatus::SaveFailed, historyUnreadableMessage(result.releaseProblem));
        return false;
    }
    const std::optional<ProjectRecord> record = editor.findById(request.id);
    if (!record) {
        result.outcome = refusedWith(EditStatus::NotFound, utf8ToGbk("项目不存在"));
        return false;
    }
    const ReleaseActionRequest& action = request.release;
    const UpdateData& data = request.change.data;
    if (action.action == ReleaseAction::Start && data.source == UpdateData::Source::File && !data.bytes) {
        result.outcome = refusedWith(EditStatus::FileUnreadable, utf8ToGbk("更新文件读取失败"));
        return false;
    }
    ProjectReleases& releases = keeper->reconcile(stateOf(*record));
    switch (action.action) {
        case ReleaseAction::Start:
            result.release = startStagedRelease(*keeper, releases, startingState(*record, request.change),
                                                action.percent, ReleaseSource::Window);
            return false;
        case ReleaseAction::Widen:
            result.release = widenStagedRelease(*keeper, releases, action.percent);
            return false;
        case ReleaseAction::Abort:
            result.release = abortStagedRelease(*keeper, releases);
            return false;
        case ReleaseAction::Complete:
            result.release = completeStagedRelease(editor, *keeper, *record, releases);
            return result.release->ok();
        case ReleaseAction::Rollback:
            break;
    }
    const Release* target = nullptr;
    for (const Release& r : releases.history) {
        if (r.number == action.toRelease) target = &r;
    }
    if (!target) {
        result.outcome = refusedWith(EditStatus::NotFound, releaseNotInHistoryMessage());
        return false;
    }
    if (target == &releases.history.back()) {
        result.outcome = refusedWith(EditStatus::NotFound, rollbackToCurrentMessage());
        return false;
    }
    result.release = rollBackTo(editor, *keeper, *record, releases, *target);
    return result.release->ok();
}

}  // namespace

ProjectChangeResult prepareProjectChange(UpdateService& service, const std::string& databasePath,
                                         ProjectChangeRequest request, const ChangeProgress& progress) {
    ProjectChangeResult result;
    if (request.kind == ProjectChangeRequest::Kind::Reload) {
        MemDatabase fresh;
        if (!openProjectTable(fresh, databasePath)) {
            result.outcome.status = EditStatus::SaveFailed;
            result.outcome.message = fresh.errorText();
            return result;
        }
        result.table = std::move(fresh);
        loadStaged(service, databasePath, result);
        return result;
    }
    UpdateData& data = request.kind == ProjectChangeRequest::Kind::Add ? request.data : request.change.data;
    // Only a staged release's start takes new values; the other release
    // actions bring their files from the history.
    if (request.kind != ProjectChangeRequest::Kind::Release || request.release.action == ReleaseAction::Start) {
        loadFile(data, result, progress);
    }

    MemDatabase copy;
    {
        // A copy of references: as short for a 1.5 GB update file as for none.
        std::lock_guard<Lock> hold(service.storeLock);
        copy = service.projectStore;
    }
    if (progress) progress(ChangePhase::Saving, 0, 0);
    ProjectEditor editor(copy, databasePath);
    // The window's changes are releases too, recorded beside the table.
    std::unique_ptr<ReleaseKeeper> keeper;
    if (std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath, &result.releaseProblem)) {
        keeper = std::make_unique<ReleaseKeeper>(std::move(files), ReleaseSource::Window);
        if (keeper->load(&result.releaseProblem)) {
            editor.keepReleases(keeper.get());
        } else {
            keeper.reset();
        }
    }
    bool tableChanged = true;
    switch (request.kind) {
        case ProjectChangeRequest::Kind::Add:
            result.outcome = editor.add(request.texts, std::move(request.data));
            break;
        case ProjectChangeRequest::Kind::Modify:
            result.outcome = editor.modify(request.id, std::move(request.change));
            break;
        case ProjectChangeRequest::Kind::Remove:
            result.outcome = editor.remove(request.id);
            break;
        case ProjectChangeRequest::Kind::Reload:
            break;
        case ProjectChangeRequest::Kind::Release:
            // A release action that leaves the table as it was changes the
            // history alone: no table to put in place.
            tableChanged = runReleaseAction(editor, keeper.get(), request, result);
            break;
    }
    if (!editor.releaseProblem().empty()) result.releaseProblem = editor.releaseProblem();
    if (!result.outcome.ok() || (result.release && !result.release->ok())) return result;
    // A refused change may have moved the copy's current record only.
    if (tableChanged) result.table = std::move(copy);
    loadStaged(service, databasePath, result);
    return result;
}

void publishProjectChange(UpdateService& service, ProjectChangeResult& result) {
    if (!result.table && !result.staged) return;
    {
        std::lock_guard<Lock> hold(service.storeLock);
        if (result.table) std::swap(service.projectStore, *result.table);
        if (result.staged) std::swap(service.staged, result.staged);
    }
    // The replaced table and staged releases (and any update file only they
    // still held) go here, outside the lock.
    result.table.reset();
    result.staged.reset();
}

}  // namespace velmora
