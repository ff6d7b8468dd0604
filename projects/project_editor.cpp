/*
 * Applies the project rules to the table and saves each accepted change before the live table sees
 * it. add, modify and remove first check against the live table and read any update file, then
 * hand a lambda to commit, which runs it on `next`, has noteRelease tell the keeper what changed,
 * saves `next`, lets the keeper finish, and only after a good save moves `next` into table_. The
 * path-box helpers turn the window's text into an UpdateData for those calls. Lookups, the rename
 * check and nextId all move the live table's cursor.
 */
#include "projects/project_editor.h"

#include <charconv>
#include <filesystem>

#include "platform/text_codec.h"
#include "projects/project_columns.h"
#include "projects/project_table_file.h"
#include "projects/release_keeper.h"

namespace velmora {
namespace {

// Lenient conversion, so every message and state text leaves the editor as GBK like the table's
// own texts.
Text gbkText(const char* utf8) { return utf8ToGbk(utf8); }

EditOutcome refused(EditStatus status, const char* messageUtf8) {
    EditOutcome out;
    out.status = status;
    out.message = gbkText(messageUtf8);
    return out;
}

// The error_code overload does not throw; a path that cannot be checked counts as absent, and an
// empty box is never looked up.
bool somethingExistsAt(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(path), ec);
}

// The row states "无" and "更新失败" that a selected row copies into the
// path box: both stand for "no data".
bool isNoDataState(const std::string& pathBox) { return pathBox == "无" || pathBox == "更新失败"; }

// Only a whole run of decimal digits counts: "12" gives 12, while "", "12a", "-3" and a number
// beyond the uint64_t range give nullopt.
std::optional<uint64_t> decimalId(const Bytes& id) {
    uint64_t value = 0;
    const char* end = id.data() + id.size();
    auto [ptr, ec] = std::from_chars(id.data(), end, value);
    if (id.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The data to store, read before anything changes; nullopt when the
// source is a file that cannot be read whole.
struct LoadedData {
    bool ok = true;
    std::optional<Bytes> bytes;       // set for File and Clear
    std::optional<std::string> sha;   // the digest of `bytes`, when the caller gave it
};

// Moves the bytes and digest out of `data`, so the UpdateData is spent afterwards. A digest is
// kept only together with caller-supplied bytes; when the editor reads the file itself, `sha`
// stays empty. Callers run this before commit, so an unreadable file refuses the change before
// anything is saved.
LoadedData loadData(UpdateData& data) {
    LoadedData out;
    switch (data.source) {
    case UpdateData::Source::Keep:
        break;
    case UpdateData::Source::Clear:
        out.bytes = Bytes();
        break;
    case UpdateData::Source::File:
        if (data.bytes) out.sha = std::move(data.sha256);
        out.bytes = data.bytes ? std::move(data.bytes) : readWholeFile(data.path);
        out.ok = out.bytes.has_value();
        break;
    }
    return out;
}

// Reads whichever record the cursor is on; callers position it first with find.
ProjectRecord currentRecordOf(MemDatabase& table) {
    ProjectRecord r;
    r.id = table.getValue(kIdColumn);
    r.texts.name = table.getValue(kNameColumn);
    r.texts.flag = table.getValue(kFlagColumn);
    r.texts.version = table.getValue(kVersionColumn);
    r.texts.address = table.getValue(kAddressColumn);
    r.data = table.getValue(kDataColumn);
    return r;
}

// Moves `table`'s cursor to `record`; a missing data value becomes an empty shared buffer, so the
// state's data is never null.
ProjectState stateOf(MemDatabase& table, int32_t record) {
    table.goTo(record);
    ProjectState s;
    s.name = table.getValue(kNameColumn);
    s.flag = table.getValue(kFlagColumn);
    s.version = table.getValue(kVersionColumn);
    s.address = table.getValue(kAddressColumn);
    s.data = table.getShared(kDataColumn);
    if (!s.data) s.data = std::make_shared<const Bytes>();
    return s;
}

Text dataStateOf(const Bytes& data) { return gbkText(data.empty() ? "无" : "有"); }

}  // namespace

// Existence is tested first, so a file that happens to be named like a row state is still loaded.
// Example: "" or "无" with no such file gives Keep; a missing "/tmp/a.bin" gives File, which
// loadData then fails as FileUnreadable.
UpdateData addDataFromPathBox(const std::string& pathBox) {
    if (somethingExistsAt(pathBox)) return {UpdateData::Source::File, pathBox};
    if (pathBox.empty() || isNoDataState(pathBox)) return {UpdateData::Source::Keep, {}};
    // A typed path that leads nowhere is refused, never stored as "no data".
    return {UpdateData::Source::File, pathBox};
}

UpdateData modifyDataFromPathBox(const std::string& pathBox) {
    if (somethingExistsAt(pathBox)) return {UpdateData::Source::File, pathBox};
    // Tested only after the existence check, so a file named "有" would be loaded instead of
    // keeping the data.
    if (pathBox == "有") return {UpdateData::Source::Keep, {}};
    if (pathBox.empty() || isNoDataState(pathBox)) return {UpdateData::Source::Clear, {}};
    return {UpdateData::Source::File, pathBox};
}

ProjectEditor::ProjectEditor(MemDatabase& table, std::string databasePath)
    : table_(table), databasePath_(std::move(databasePath)) {}

template <typename Edit>
EditOutcome ProjectEditor::commit(Edit edit) {
    // The live table changes only after the file holds the new state.
    MemDatabase next = table_;
    EditOutcome out = edit(next);
    if (!out.ok()) {
        // What the keeper noted for the refused change is dropped.
        std::string ignored;
        if (keeper_) keeper_->finish(false, &ignored);
        return out;
    }
    // A FileAt set through saveTo takes precedence over the path given to the constructor.
    const bool saved = databaseFile_ ? next.save(*databaseFile_, {}) : saveProjectTable(next, databasePath_);
    releaseProblem_.clear();
    // finish learns whether the table was saved; a keeper that fails without a reason still gets a
    // non-empty problem, so releaseProblem() is empty here only when no keeper is set or the
    // history was written.
    if (keeper_ && !keeper_->finish(saved, &releaseProblem_) && releaseProblem_.empty()) {
        releaseProblem_ = "the release history was not written";
    }
    // The store's own error text is returned; `out`, with its ID and data state, is dropped.
    if (!saved) {
        EditOutcome failed;
        failed.status = EditStatus::SaveFailed;
        failed.message = next.errorText();
        return failed;
    }
    table_ = std::move(next);
    return out;
}

std::optional<EditOutcome> ProjectEditor::noteRelease(MemDatabase& before, int32_t beforeRecord, MemDatabase& after,
                                                      int32_t afterRecord, const std::optional<std::string>& sha) {
    if (!keeper_) return std::nullopt;
    std::optional<ProjectState> was;
    std::optional<ProjectState> is;
    // Record 0 means no project on that side: add has no before state and remove no after state.
    if (beforeRecord > 0) was = stateOf(before, beforeRecord);
    if (afterRecord > 0) {
        is = stateOf(after, afterRecord);
        // The digest describes the new data, so only the after state carries it.
        is->dataSha256 = sha;
    }
    std::string why;
    if (keeper_->noteChange(was, is, &why)) return std::nullopt;
    EditOutcome failed;
    failed.status = EditStatus::SaveFailed;
    failed.message = utf8ToGbk("更新文件无法存入发布历史 (" + why + ")");
    return failed;
}

EditOutcome ProjectEditor::add(const ProjectTexts& texts, UpdateData data) {
    if (texts.name.empty()) return refused(EditStatus::EmptyName, "项目名称不可为空");
    if (table_.find(texts.name, kNameColumn)) return refused(EditStatus::NameTaken, "项目已存在");
    LoadedData loaded = loadData(data);
    if (!loaded.ok) return refused(EditStatus::FileUnreadable, "更新文件读取失败");
    // Taken from the live table before commit starts, so the scan sees every project that exists
    // now.
    const Text id = nextId();
    return commit([&](MemDatabase& next) {
        if (!next.appendBlank()) return refused(EditStatus::AppendFailed, "添加失败,请重试");
        next.setValue(kIdColumn, id);
        next.setValue(kNameColumn, texts.name);
        next.setValue(kFlagColumn, texts.flag);
        next.setValue(kVersionColumn, texts.version);
        next.setValue(kAddressColumn, texts.address);
        EditOutcome out;
        out.id = id;
        // Without loaded bytes (Keep) the new project has no data and shows "无"; with bytes the
        // state follows setValue's result.
        out.dataState = gbkText("无");
        if (loaded.bytes) {
            out.dataState = gbkText(next.setValue(kDataColumn, std::move(*loaded.bytes)) ? "有" : "更新失败");
        }
        // The new project is read back as the last record, recordCount(), of `next`.
        if (std::optional<EditOutcome> failed = noteRelease(table_, 0, next, next.recordCount(), loaded.sha)) {
            return *failed;
        }
        return out;
    });
}

EditOutcome ProjectEditor::modify(const Text& id, ProjectChange change) {
    // find leaves table_'s cursor on the match; its record number is kept because the rename check
    // below moves the cursor.
    if (!table_.find(id, kIdColumn)) return refused(EditStatus::NotFound, "项目不存在,修改失败");
    const int32_t target = table_.currentRecord();
    if (change.name) {
        if (change.name->empty()) return refused(EditStatus::EmptyName, "项目名称不可为空");
        const int32_t count = table_.recordCount();
        // Every record but the target is compared, so renaming a project to its own current name
        // passes.
        for (int32_t r = 1; r <= count; ++r) {
            table_.goTo(r);
            if (r != target && table_.getValue(kNameColumn) == *change.name) {
                return refused(EditStatus::NameTaken, "项目已存在");
            }
        }
    }
    LoadedData loaded = loadData(change.data);
    if (!loaded.ok) return refused(EditStatus::FileUnreadable, "更新文件读取失败");
    return commit([&](MemDatabase& next) {
        next.goTo(target);
        if (change.name) next.setValue(kNameColumn, *change.name);
        if (change.flag) next.setValue(kFlagColumn, *change.flag);
        if (change.version) next.setValue(kVersionColumn, *change.version);
        if (change.address) next.setValue(kAddressColumn, *change.address);
        EditOutcome out;
        out.id = id;
        if (loaded.bytes) {
            const bool stored = next.setValue(kDataColumn, std::move(*loaded.bytes));
            if (!stored) {
                out.dataState = gbkText("更新失败");
            } else {
                // Stored bytes come from File or Clear; the state follows the source, so Clear
                // shows "无".
                out.dataState = gbkText(change.data.source == UpdateData::Source::File ? "有" : "无");
            }
        } else {
            // Keep: the state reflects whatever data the project already holds.
            out.dataState = dataStateOf(next.getValue(kDataColumn));
        }
        // Same record number on both sides: the before state from the live table, the after state
        // from `next`.
        if (std::optional<EditOutcome> failed = noteRelease(table_, target, next, target, loaded.sha)) {
            return *failed;
        }
        return out;
    });
}

EditOutcome ProjectEditor::remove(const Text& id) {
    if (!table_.find(id, kIdColumn)) return refused(EditStatus::NotFound, "项目不存在");
    const int32_t target = table_.currentRecord();
    return commit([&](MemDatabase& next) {
        next.goTo(target);
        if (!next.deleteRecord()) return refused(EditStatus::NotFound, "项目不存在");
        // The before state is read from table_, which still holds the record that `next` no longer
        // has.
        if (std::optional<EditOutcome> failed = noteRelease(table_, target, next, 0, std::nullopt)) return *failed;
        EditOutcome out;
        out.id = id;
        return out;
    });
}

std::optional<ProjectRecord> ProjectEditor::findByName(const Text& name) {
    if (!table_.find(name, kNameColumn)) return std::nullopt;
    return currentRecordOf(table_);
}

std::optional<ProjectRecord> ProjectEditor::findById(const Text& id) {
    if (!table_.find(id, kIdColumn)) return std::nullopt;
    return currentRecordOf(table_);
}

std::vector<ProjectRecord> ProjectEditor::list() {
    std::vector<ProjectRecord> out;
    table_.goFirst();
    const int32_t count = table_.recordCount();
    out.reserve(static_cast<size_t>(count));
    // Walks from the first record with skip, reading each record before moving on.
    for (int32_t r = 1; r <= count; ++r) {
        out.push_back(currentRecordOf(table_));
        table_.skip();
    }
    return out;
}

Text ProjectEditor::nextId() {
    // Example: IDs "1", "7" and "x" give "8"; an empty table gives "1".
    uint64_t largest = 0;
    const int32_t count = table_.recordCount();
    for (int32_t r = 1; r <= count; ++r) {
        table_.goTo(r);
        if (std::optional<uint64_t> id = decimalId(table_.getValue(kIdColumn))) largest = std::max(largest, *id);
    }
    return std::to_string(largest + 1);
}

}  // namespace velmora
