/*
 * Keeps settings in an INI file under `kConfigRoot`, one per app and file name. Window controls
 * are saved to and restored from one section per control kind. The constructor prepares the root
 * folder, and `init` makes the app folder and fixes the file path; until both succeed, writes fail
 * and reads give nothing. Values may be stored Base64-encoded. Reads go through a parsed copy of
 * the file that is re-read only when `stat` shows the file changed.
 */
#include "config/config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/base64.h"
#include "config/start_folders.h"
#include "platform/drive_paths.h"
#include "platform/ini_profile.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

// A fixed text of the system, converted to GBK once.
#define VELMORA_GBK_CONSTANT(fn, utf8)             \
    const Text& fn() {                             \
        static const Text value = utf8ToGbk(utf8); \
        return value;                              \
    }

// Each of these returns a function-local static, so the conversion runs on the first call and
// later calls get the same object.
VELMORA_GBK_CONSTANT(initFailedMessage, "程序配置项初始化失败,请核实程序权限")
VELMORA_GBK_CONSTANT(writeFailedMessage, "程序配置项初始化失败,无法保存配置,请核实程序权限")
VELMORA_GBK_CONSTANT(readFailedMessage, "程序配置项初始化失败,无法读配置,请核实程序权限")
VELMORA_GBK_CONSTANT(tooLargeMessage, "程序配置文件大于 1 MiB,未读取,各项使用默认值: ")
VELMORA_GBK_CONSTANT(trueText, "真")
VELMORA_GBK_CONSTANT(falseText, "假")
VELMORA_GBK_CONSTANT(itemsSuffix, "内容")
VELMORA_GBK_CONSTANT(typeSuffix, "类型")

// Tags under name + "类型": which of the two forms the value under name has.
constexpr const char* kTagText = "1 or 3";
// `restoreComboBoxes` compares the stored tag to these texts exactly; any other tag leaves the
// box's text and selection untouched.
constexpr const char* kTagIndex = "2";

// Item list separators. Both start with '<', a byte that is never part of a
// GBK double-byte character, so a plain search cannot match inside one.
constexpr std::string_view kValueSeparator = "<|>";
// Combo items are saved as text, value separator, value, item separator, for every item;
// ("a",1),("b",2) gives "a<|>1<||>b<|>2<||>".
constexpr std::string_view kItemSeparator = "<||>";

// A match anywhere in `exclusions` counts, so with exclusions "AB,CD" the name "B" is skipped as
// well.
bool skipped(const Text& name, const Text& exclusions) {
    return !exclusions.empty() && exclusions.find(name) != Text::npos;
}

// Leading decimal integer, as a C runtime's atoi reads it; 0 when none.
int32_t leadingInt(std::string_view s) {
    // Examples: " -12x" gives -12, "abc" gives 0, "99999999999" gives INT32_MAX, and "-3000000000"
    // gives INT32_MIN.
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int64_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        n = n * 10 + (s[i] - '0');
        // Capping at one past INT32_MAX keeps long digit runs from overflowing n while still
        // letting a minus sign reach INT32_MIN.
        if (n > INT32_MAX) n = static_cast<int64_t>(INT32_MAX) + 1;
    }
    n = negative ? -n : n;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

// The whole text must be a decimal int: "", "2 " and "+2" all give nullopt.
std::optional<int> parseIndex(std::string_view s) {
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

VELMORA_GBK_CONSTANT(defaultSection, "默认配置")
VELMORA_GBK_CONSTANT(editBoxSection, "编辑框")
VELMORA_GBK_CONSTANT(comboBoxSection, "组合框")
VELMORA_GBK_CONSTANT(checkBoxSection, "选择框")
VELMORA_GBK_CONSTANT(radioSection, "单选框")

#undef VELMORA_GBK_CONSTANT

ConfigStore::ConfigStore(Notifier* notifier) : notifier_(notifier) {
    // If this fails, `init` fails too, and every later write or read shows a notice and does
    // nothing.
    ready_ = prepareFolder(kConfigRoot, configMarkerPath(), configMarkerText());
}

// The path is in drive form with '\\' separators; `localIniPath` maps it to a local path.
Text ConfigStore::iniPathFor(const Text& appName, const Text& fileName) {
    return Text(kConfigRoot) + appName + "\\" + fileName + ".ini";
}

// `ready_` can only turn false here, never back to true.
bool ConfigStore::init(const Text& appName, const Text& fileName, bool encodeValues) {
    if (ready_) {
        const Text appFolder = Text(kConfigRoot) + appName;
        if (!driveIsDirectory(appFolder)) ready_ = driveCreateDirectory(appFolder);
    }
    if (ready_) {
        iniPath_ = iniPathFor(appName, fileName);
        encodeValues_ = encodeValues;
        return true;
    }
    notify(initFailedMessage());
    return false;
}

// Empty before `init`, and also when `localPath` cannot map the path.
FsPath ConfigStore::localIniPath() const {
    if (iniPath_.empty()) return {};
    return FsPath(localPath(iniPath_).value_or(std::string()));
}

void ConfigStore::notify(const Text& message) {
    if (notifier_) notifier_->showMessage(message);
}

bool ConfigStore::writeValue(const Text& key, const Text& value, const Text& section) {
    if (!ready_) {
        notify(writeFailedMessage());
        return false;
    }
    // Ready but before init there is no file to write.
    if (iniPath_.empty()) return false;
    // An empty section name selects the default section.
    const Text& target = section.empty() ? defaultSection() : section;
    // Base64 keeps a value with line breaks on one line of the file.
    const Text stored = encodeValues_ ? base64Encode(value) : value;
    return writeProfileString(localIniPath(), target, key, stored);
}

// The return depends on the state. When not ready, the result is empty, not the default. Before
// `init` it is the default. A stored empty value also yields the default, and a value that fails
// to decode yields empty text.
Text ConfigStore::readValue(const Text& key, const Text& defaultValue, const Text& section) {
    if (!ready_) {
        notify(readFailedMessage());
        return Text();
    }
    if (iniPath_.empty()) return defaultValue;
    const Text& target = section.empty() ? defaultSection() : section;
    // The parsed index is reused unless the file changed since the last parse.
    Text stored = currentValues().value(target, key);
    if (stored.empty()) return defaultValue;
    if (!encodeValues_) return stored;
    return base64Decode(stored).value_or(Text());
}

// The cache is keyed on device, inode, size and mtime/ctime to the nanosecond. Any rewrite,
// including `writeValue`'s own, changes these, so the next read parses again.
const ProfileIndex& ConfigStore::currentValues() {
    const FsPath path = localIniPath();
    struct stat st {};
    // Dropping the cache here makes a file that reappears get parsed fresh.
    if (::stat(path.c_str(), &st) != 0) {
        // No file (or none that can be looked at): nothing is stored.
        parsed_ = false;
        values_ = ProfileIndex();
        return values_;
    }
    const bool same = parsed_ && st.st_dev == parsedStat_.st_dev && st.st_ino == parsedStat_.st_ino &&
                      st.st_size == parsedStat_.st_size && st.st_mtim.tv_sec == parsedStat_.st_mtim.tv_sec &&
                      st.st_mtim.tv_nsec == parsedStat_.st_mtim.tv_nsec &&
                      st.st_ctim.tv_sec == parsedStat_.st_ctim.tv_sec &&
                      st.st_ctim.tv_nsec == parsedStat_.st_ctim.tv_nsec;
    if (same) return values_;
    ProfileFile file = readProfileFile(path);
    // A file over the size limit is not read; the notice names the local path.
    if (file.error == EFBIG) notify(tooLargeMessage() + utf8ToGbk(path.str()));
    values_ = std::move(file.index);
    parsedStat_ = st;
    parsed_ = true;
    return values_;
}

void ConfigStore::saveEditBoxes(WindowControls& window, const Text& exclusions) {
    for (const ControlEntry& box : window.controls(ControlKind::EditBox)) {
        if (skipped(box.name, exclusions)) continue;
        const Text text = window.text(box.id);
        const Text stored = encodeValues_ ? base64Encode(text) : text;
        // The storability check uses the encoded form, since that is what goes to the file. When
        // not ready, the plain `writeValue` below still shows the write-failure notice.
        if (ready_ && (!window.textHasGbkForm(box.id) || !profileEntryStorable(editBoxSection(), box.name, stored))) {
            // Left as it was, the key would bring an older value back.
            writeValue(box.name, Text(), editBoxSection());
            continue;
        }
        writeValue(box.name, text, editBoxSection());
    }
}

// An empty or missing value leaves the box's text as it is. Exclusions are not applied when
// restoring.
void ConfigStore::restoreEditBoxes(WindowControls& window) {
    for (const ControlEntry& box : window.controls(ControlKind::EditBox)) {
        Text v = readValue(box.name, Text(), editBoxSection());
        if (!v.empty()) window.setText(box.id, v);
    }
}

void ConfigStore::saveComboBoxes(WindowControls& window, const Text& exclusions, bool saveItems) {
    for (const ControlEntry& box : window.controls(ControlKind::ComboBox)) {
        if (skipped(box.name, exclusions)) continue;
        if (saveItems) {
            Text list;
            for (const ComboItem& item : window.items(box.id)) {
                list.append(item.text).append(kValueSeparator);
                list.append(std::to_string(item.value)).append(kItemSeparator);
            }
            writeValue(box.name + itemsSuffix(), list, comboBoxSection());
        }
        const char* tag;
        // A box that takes typed text saves its text; otherwise it saves the selected index, with
        // the tag telling restore which one it is.
        if (window.acceptsTypedText(box.id)) {
            writeValue(box.name, window.text(box.id), comboBoxSection());
            tag = kTagText;
        } else {
            writeValue(box.name, std::to_string(window.selectedIndex(box.id)), comboBoxSection());
            tag = kTagIndex;
        }
        writeValue(box.name + typeSuffix(), tag, comboBoxSection());
    }
}

void ConfigStore::restoreComboBoxes(WindowControls& window, const Text& exclusions) {
    for (const ControlEntry& box : window.controls(ControlKind::ComboBox)) {
        if (skipped(box.name, exclusions)) continue;
        const Text list = readValue(box.name + itemsSuffix(), Text(), comboBoxSection());
        std::string_view rest = list;
        // Items are added to those the box already has; nothing is cleared first.
        while (!rest.empty()) {
            size_t end = rest.find(kItemSeparator);
            std::string_view piece = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + kItemSeparator.size());
            if (piece.empty()) continue;
            // A piece without a value separator is taken as a text with value 0.
            size_t split = piece.find(kValueSeparator);
            ComboItem item{Text(piece.substr(0, split)), 0};
            // The value is read leniently: "b<|>7x" adds ("b", 7).
            if (split != std::string_view::npos) item.value = leadingInt(piece.substr(split + kValueSeparator.size()));
            window.addItem(box.id, item);
        }

        // Put the text or the selection back where the save took it from.
        const Text tag = readValue(box.name + typeSuffix(), Text(), comboBoxSection());
        const Text value = readValue(box.name, Text(), comboBoxSection());
        if (value.empty()) continue;
        if (tag == kTagText) {
            window.setText(box.id, value);
        } else if (tag == kTagIndex) {
            std::optional<int> index = parseIndex(value);
            const int count = static_cast<int>(window.items(box.id).size());
            // The bound uses the count after the items were added. With 3 items, "2" selects,
            // while "3" and "x" are ignored.
            if (index && *index >= -1 && *index < count) window.setSelectedIndex(box.id, *index);
        }
    }
}

void ConfigStore::saveCheckBoxes(WindowControls& window, const Text& exclusions) {
    for (const ControlEntry& box : window.controls(ControlKind::CheckBox)) {
        if (skipped(box.name, exclusions)) continue;
        writeValue(box.name, window.isChecked(box.id) ? trueText() : falseText(), checkBoxSection());
    }
}

void ConfigStore::restoreCheckBoxes(WindowControls& window) {
    for (const ControlEntry& box : window.controls(ControlKind::CheckBox)) {
        Text v = readValue(box.name, Text(), checkBoxSection());
        // Any non-empty value other than the false text checks the box.
        if (!v.empty()) window.setChecked(box.id, v != falseText());
    }
}

// Every radio button is saved; there is no exclusion list here.
void ConfigStore::saveRadioButtons(WindowControls& window) {
    for (const ControlEntry& button : window.controls(ControlKind::RadioButton))
        writeValue(button.name, window.isChecked(button.id) ? trueText() : falseText(), radioSection());
}

void ConfigStore::restoreRadioButtons(WindowControls& window) {
    for (const ControlEntry& button : window.controls(ControlKind::RadioButton)) {
        Text v = readValue(button.name, Text(), radioSection());
        // Without a settings file the read is empty only because nothing could
        // be read; checking every button then would undo the window's choice.
        if (!ready_ || iniPath_.empty()) continue;
        // An empty read also checks the button; only the false text unchecks it.
        window.setChecked(button.id, v != falseText());
    }
}

}  // namespace velmora
