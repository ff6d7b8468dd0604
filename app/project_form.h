#pragma once
// The project tab's rules that need no widgets: which texts the boxes may
// hold, what the publisher is told when a change is refused or an update
// file was loaded, and the summary of a project's update data. The window
// reads its boxes (UTF-8), calls these, and shows the texts (GBK).
// Pure functions, except that the file messages look at the file system.
#include <cstdint>
#include <string>

#include "platform/text.h"
#include "projects/project_editor.h"

namespace velmora {

// The four entry boxes as typed (UTF-8).
struct ProjectBoxes {
    std::string name;
    std::string flag;
    std::string version;
    std::string address;
};

struct CheckedTexts {
    bool ok = false;
    Text message;  // the refusal (GBK) when not ok
    ProjectTexts texts;
};

// The boxes in GBK, or a refusal: a box holding characters that GBK cannot
// write (the table stores GBK: "项目名称含有 GBK 无法保存的字符:U+1F600 ..."), or
// a name too long for the update API's path. An empty name passes here; the
// editor refuses it with its own message.
CheckedTexts checkProjectBoxes(const ProjectBoxes& boxes);

// The characters of `utf8` that have no GBK form, in order, each once, as
// "U+1F600 U+D55C" (a GBK message cannot show them).
std::string charactersWithoutGbkForm(const std::string& utf8);

// The refusal of an add (`adding`) or modify whose path box names no file
// that can be read whole (GBK): the path and why ("文件不存在", "这是一个文件夹",
// ...). The path box of an add that holds "有" (the state a selected row
// copied into it) is told apart: a new project has no data to keep.
Text unreadableUpdateFileMessage(const std::string& pathBox, bool adding);

// After a change that loaded `path` (GBK): the file, its size and SHA-256,
// so that a wrong file is seen at once. The second form takes a digest
// made already (lower-case hex).
Text loadedUpdateFileMessage(const std::string& path, const Bytes& data);
Text loadedUpdateFileMessage(const std::string& path, uint64_t size, const std::string& sha256Hex);

// The tooltip of a row's "数据" cell (GBK): size and SHA-256, or that the
// project has no update data (size 0).
Text updateDataSummary(const Bytes& data);
Text updateDataSummary(uint64_t size, const std::string& sha256Hex);

// "修改", "删除项目", "生成API" and "测试所有API" without a selected row (GBK).
const Text& noProjectSelectedMessage();
// The question before a project is removed (GBK).
Text removeQuestion(const Text& gbkName, const Text& id);

}  // namespace velmora
