#include "app/project_change.h"

#include <algorithm>
#include <mutex>
#include <utility>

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
        return result;
    }
    UpdateData& data = request.kind == ProjectChangeRequest::Kind::Add ? request.data : request.change.data;
    loadFile(data, result, progress);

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
        if (keeper->load(&result.releaseProblem)) editor.keepReleases(keeper.get());
    }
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
    }
    if (!editor.releaseProblem().empty()) result.releaseProblem = editor.releaseProblem();
    // A refused change may have moved the copy's current record only.
    if (result.outcome.ok()) result.table = std::move(copy);
    return result;
}

void publishProjectChange(UpdateService& service, ProjectChangeResult& result) {
    if (!result.table) return;
    {
        std::lock_guard<Lock> hold(service.storeLock);
        std::swap(service.projectStore, *result.table);
    }
    // The replaced table (and any update file only it still held) goes here,
    // outside the lock.
    result.table.reset();
}

}  // namespace velmora
