/*
 * Turns what the project tab's boxes hold into GBK texts for the table, or into a refusal that
 * names the characters GBK cannot write or says how far the name is too long. It also builds the
 * GBK messages the window shows after a file load, for a row's data tooltip, for a missing
 * selection and before a removal. checkProjectBoxes converts each box strictly and stops at the
 * first one that fails. To list the failing characters it calls charactersWithoutGbkForm, which
 * walks the UTF-8 text one sequence at a time. Only the unreadable-file message looks at the file
 * system, through stat and access.
 */
#include "app/project_form.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/project_name_limit.h"
#include "platform/text_codec.h"
#include "projects/sha256.h"

namespace velmora {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    // Bytes from 0xF8 to 0xFF also reach this line and, not being below 0xF0, count as stray
    // single bytes.
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Why `path` cannot be read as a regular file (UTF-8).
std::string whyUnreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR, where a part of the path is a file, is reported as missing just like ENOENT;
        // any other error carries the system's text.
        return errno == ENOENT || errno == ENOTDIR ? "文件不存在" : std::string("无法访问:") + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "这是一个文件夹,不是文件";
    if (!S_ISREG(st.st_mode)) return "不是普通文件";
    if (::access(path.c_str(), R_OK) != 0) return "没有读取权限";
    // Every check passed, so only a general read failure is left to report.
    return "读取失败";
}

// The code point of one UTF-8 sequence (a stray byte stands for itself).
uint32_t codePoint(const std::string& seq) {
    const auto b = [&seq](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
    switch (seq.size()) {
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        default:
            return b(0);
    }
}

std::string sizeAndDigest(uint64_t size, const std::string& hex) {
    return "大小:" + std::to_string(size) + " 字节\nSHA-256:" + hex;
}

}  // namespace

std::string charactersWithoutGbkForm(const std::string& utf8) {
    std::vector<std::string> seen;
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        // The min keeps a cut-off sequence at the end inside the string: a lone 0xE4 as the last
        // byte has sequenceLength 3 but gets n = 1.
        const size_t n = std::min(sequenceLength(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        const std::string ch = utf8.substr(i, n);
        i += n;
        // Each character is tested on its own, so one that converts is skipped; `seen` lists each
        // failing one once, in the order it first appears.
        if (utf8ToGbkStrict(ch) || std::find(seen.begin(), seen.end(), ch) != seen.end()) continue;
        seen.push_back(ch);
        char name[16];
        // %04X pads to at least four hex digits, so code point 0x41 prints as U+0041; the longest
        // possible, six digits, fits easily in 16 bytes.
        std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(codePoint(ch)));
        out += (out.empty() ? "" : " ") + std::string(name);
    }
    return out;
}

CheckedTexts checkProjectBoxes(const ProjectBoxes& boxes) {
    CheckedTexts out;
    // Pairs each box with its label and the slot for its GBK form, so one loop checks all four in
    // the order name, flag, version, address.
    const struct {
        const char* label;
        const std::string* typed;
        Text* gbk;
    } fields[] = {
        {"项目名称", &boxes.name, &out.texts.name},
        {"是否更新", &boxes.flag, &out.texts.flag},
        {"最新版本号", &boxes.version, &out.texts.version},
        {"更新地址", &boxes.address, &out.texts.address},
    };
    for (const auto& f : fields) {
        std::optional<Text> gbk = utf8ToGbkStrict(*f.typed);
        if (!gbk) {
            // The characters themselves cannot travel in a GBK message.
            out.message = utf8ToGbk(std::string(f.label) + "含有 GBK 无法保存的字符:" +
                                    charactersWithoutGbkForm(*f.typed) + ",请去掉这些字符");
            // Returns at the first failing box with ok still false; later boxes are left
            // unconverted and texts stay partly filled.
            return out;
        }
        *f.gbk = std::move(*gbk);
    }
    // The length check runs only after the name has converted, because it measures the stored GBK
    // form.
    if (!nameFitsApiPath(out.texts.name)) {
        out.message = nameTooLongMessage(out.texts.name);
        return out;
    }
    out.ok = true;
    return out;
}

Text unreadableUpdateFileMessage(const std::string& pathBox, bool adding) {
    // Only an exact "有" in an add gets this text; in a modify the same box falls through to the
    // ordinary refusal.
    if (adding && pathBox == "有") {
        return utf8ToGbk(
            "更新数据框里的\"有\"是所选项目的数据状态,不是文件路径;新增项目请拖入更新文件,或清空此框,项目未添加");
    }
    return utf8ToGbk(std::string("更新文件无法读取,项目未") + (adding ? "添加" : "修改") + ":" + pathBox + "(" +
                     whyUnreadable(pathBox) + ")");
}

Text loadedUpdateFileMessage(const std::string& path, const Bytes& data) {
    return loadedUpdateFileMessage(path, data.size(), sha256Hex(data));
}

Text loadedUpdateFileMessage(const std::string& path, uint64_t size, const std::string& hex) {
    return utf8ToGbk("已载入更新文件:" + path + "\n" + sizeAndDigest(size, hex));
}

Text updateDataSummary(const Bytes& data) {
    // An empty buffer skips hashing; the overload below decides on size alone, so size 0 ignores
    // the digest.
    return data.empty() ? updateDataSummary(0, {}) : updateDataSummary(data.size(), sha256Hex(data));
}

Text updateDataSummary(uint64_t size, const std::string& hex) {
    return utf8ToGbk(size == 0 ? std::string("没有更新数据") : sizeAndDigest(size, hex));
}

const Text& noProjectSelectedMessage() {
    // Built on the first call and shared after that; the returned reference stays valid for the
    // whole program.
    static const Text text = utf8ToGbk("请先在项目列表中选择一个项目");
    return text;
}

// Assembled from GBK pieces because the name and id arrive already in GBK and are joined without
// converting them again.
Text removeQuestion(const Text& gbkName, const Text& id) {
    return utf8ToGbk("确定删除项目\"") + gbkName + utf8ToGbk("\"(ID ") + id +
           utf8ToGbk(")吗?删除后客户端将无法再获取它的更新。");
}

}  // namespace velmora
