#pragma once
// ProjectEditor: the rules of adding, modifying and removing projects, shared
// by the window's "新增"/"修改" and by the project commands. Qt-free.
//
// The table has six columns: "ID", "项目名称", "是否更新", "最新版本号",
// "更新地址", "数据". Texts are GBK, as stored; paths of update files are
// local (UTF-8) file names. A refused change leaves the table, in memory and
// on disk, exactly as it was; a successful one is saved to the database file
// at once (the store writes a temporary file and renames it over the old
// one). A change whose save fails is refused too, so memory and disk never
// part ways.
//
// Not thread-safe: the caller holds storeLock around every call, and holds
// the TableLock so that no other program writes the file meanwhile.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "store/mem_database.h"

namespace velmora {
class ReleaseKeeper;
}

namespace velmora {

// The four texts of a project, GBK.
struct ProjectTexts {
    Text name;
    Text flag;     // "是否更新"
    Text version;  // "最新版本号"
    Text address;  // "更新地址"
};

struct ProjectRecord {
    Text id;
    ProjectTexts texts;
    Bytes data;  // "数据": the update file's bytes, or empty
};

// What happens to the update data ("数据") of a project.
struct UpdateData {
    enum class Source {
        Keep,   // left as it is (a new project: empty)
        Clear,  // emptied
        File,   // the whole content of `path`; unreadable: the change is refused
    };
    Source source = Source::Keep;
    std::string path;  // local file name, for Source::File
    // Source::File: the file's content when the caller has read it already
    // (the window reads and digests it before the change, off every lock);
    // the editor then takes these bytes over instead of reading the file.
    std::optional<Bytes> bytes = {};
    // The SHA-256 of `bytes` (lower-case hex) when the caller digested them
    // already, so that the release history need not digest them again.
    std::optional<std::string> sha256 = {};
};

// The window's path box ("编辑框_更新文件路径", UTF-8) read as the add and
// modify handlers read it. A path where something exists is loaded. The row
// states that a selected row copies into the box keep their meaning: "有"
// keeps the data (modify), "无" and "更新失败" mean none (add: empty, modify:
// cleared), and so does an empty box. Any other text is a path to load, so
// that a typo or a missing file refuses the change (FileUnreadable) instead
// of storing no data.
UpdateData addDataFromPathBox(const std::string& pathBox);
UpdateData modifyDataFromPathBox(const std::string& pathBox);

// A modification: only the columns that are given change.
struct ProjectChange {
    std::optional<Text> name = {};  // a rename
    std::optional<Text> flag = {};
    std::optional<Text> version = {};
    std::optional<Text> address = {};
    UpdateData data = {};
};

enum class EditStatus {
    Done,
    EmptyName,       // "项目名称不可为空"
    NameTaken,       // "项目已存在": add of an existing name, rename onto another project
    AppendFailed,    // "添加失败,请重试"
    NotFound,        // "项目不存在,修改失败" (modify), "项目不存在" (remove)
    FileUnreadable,  // "更新文件读取失败": the update file cannot be read whole
    SaveFailed,      // the store's own message, e.g. "无法写出数据库文件。"
};

struct EditOutcome {
    EditStatus status = EditStatus::Done;
    Text message;    // GBK; empty when Done
    Text id;         // the project's ID (for add: the new one)
    Text dataState;  // list column "数据": "有", "无" or "更新失败" (GBK); set when Done
    bool ok() const { return status == EditStatus::Done; }
};

class ProjectEditor {
public:
    // `table`: the project table (six columns, created or opened). Every
    // successful change is saved to `databasePath` (local, UTF-8).
    ProjectEditor(MemDatabase& table, std::string databasePath);
    // Saves go to this file inside an open folder instead of the path (see
    // FileAt): what root's commands use.
    void saveTo(FileAt databaseFile) { databaseFile_ = std::move(databaseFile); }
    // Every change to a project's flag, version, address or update file is
    // recorded as a release in `keeper` (borrowed), whose history is written
    // after the table. A release whose update file cannot be stored refuses
    // the change (SaveFailed).
    void keepReleases(ReleaseKeeper* keeper) { keeper_ = keeper; }
    // Why the history of the last change could not be written (the change
    // itself stands); empty when it was.
    const std::string& releaseProblem() const { return releaseProblem_; }

    // The window's add: a non-empty name that no project has; ID = largest
    // ID in the table + 1; the three texts as given (empty stays empty).
    EditOutcome add(const ProjectTexts& texts, UpdateData data);
    // Changes the project whose ID is `id`. A rename onto a name that
    // another project has is refused ("项目已存在"); an empty new name too.
    EditOutcome modify(const Text& id, ProjectChange change);
    // Deletes the project whose ID is `id`. Its ID is never handed out again
    // while a larger one exists.
    EditOutcome remove(const Text& id);

    // The first project (in record order) with this name, as the update API
    // finds it.
    std::optional<ProjectRecord> findByName(const Text& name);
    std::optional<ProjectRecord> findById(const Text& id);
    // Every project, in record order.
    std::vector<ProjectRecord> list();
    // The ID the next add gets: the largest decimal ID in the table + 1
    // ("1" for an empty table; IDs that are not decimal numbers are skipped).
    Text nextId();

private:
    // Applies `edit` to a copy of the table, saves the copy, and only then
    // makes it the table.
    template <typename Edit>
    EditOutcome commit(Edit edit);
    // Tells the keeper what a change did to one project; a refusal when the
    // release's update file cannot be stored.
    std::optional<EditOutcome> noteRelease(MemDatabase& before, int32_t beforeRecord, MemDatabase& after,
                                           int32_t afterRecord, const std::optional<std::string>& sha);

    MemDatabase& table_;
    std::string databasePath_;
    std::optional<FileAt> databaseFile_;  // when set, saves go there
    ReleaseKeeper* keeper_ = nullptr;
    std::string releaseProblem_;
};

}  // namespace velmora
