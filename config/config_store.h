#pragma once
// ConfigStore: the application's settings in an INI file below the
// configuration folder ("C:\To configure\<application>\<file>.ini"), and the
// moves of control values between that file and a window.
//
// Constructing the store prepares the configuration folder; `init` prepares
// the application's folder and fixes the file. Every read and write then goes
// to the file: a read looks whether the file is still the one parsed last
// (device, inode, size, change time) and parses it again only when not, so a
// reader of many keys parses it once. A file larger than kMaxProfileBytes is
// refused: every key reads as its default, and the notifier says so once per
// version of the file. Failures the user must see go to
// the Notifier, which never makes the caller wait.
//
// Owns nothing but its texts; refers to the notifier, which must outlive it.
// Window thread only.
#include <sys/stat.h>

#include <string>

#include "config/notifier.h"
#include "config/window_controls.h"
#include "platform/fs_path.h"
#include "platform/ini_profile.h"
#include "platform/text.h"

namespace velmora {

class ConfigStore {
public:
    // Prepares the configuration folder (and its marker file when the folder
    // is new). `notifier` may be null: messages are then dropped.
    explicit ConfigStore(Notifier* notifier = nullptr);

    void setNotifier(Notifier* notifier) { notifier_ = notifier; }

    // Creates the application's folder when missing and fixes the settings
    // file as kConfigRoot + appName + "\" + fileName + ".ini". With
    // encodeValues every value is stored as Base64 of its bytes. False, with
    // a message, when a folder could not be created.
    bool init(const Text& appName, const Text& fileName, bool encodeValues = false);

    // Writes key=value into `section` ("默认配置" when empty). Shows a message
    // when the store is not ready. True when the file was written.
    bool writeValue(const Text& key, const Text& value, const Text& section = {});

    // The key's value in `section` ("默认配置" when empty); `defaultValue`
    // when the key is missing or empty. Not ready: a message and an empty
    // text. With encoded values, a stored value that is not Base64 reads as
    // empty.
    Text readValue(const Text& key, const Text& defaultValue = {}, const Text& section = {});

    // A control is skipped when its name occurs anywhere in `exclusions`
    // (plain, case-sensitive substring search; callers join names with "|").
    // An edit box whose text the settings file cannot hold (a line break, or
    // a character GBK cannot write) is stored empty, so that the next
    // restore gives it the form's text instead of an older stored value or
    // a text with "?" in it.
    void saveEditBoxes(WindowControls& window, const Text& exclusions = {});
    void saveComboBoxes(WindowControls& window, const Text& exclusions = {}, bool saveItems = false);
    void saveCheckBoxes(WindowControls& window, const Text& exclusions = {});
    void saveRadioButtons(WindowControls& window);

    // An edit box, combo box or check box without a stored value (or with an
    // empty one) keeps what the window gave it; a radio button without one
    // ends up checked. A store that is not ready, or not yet initialised,
    // leaves every control as it is.
    void restoreEditBoxes(WindowControls& window);
    void restoreComboBoxes(WindowControls& window, const Text& exclusions = {});
    void restoreCheckBoxes(WindowControls& window);
    void restoreRadioButtons(WindowControls& window);

    bool ready() const { return ready_; }
    // Windows form, GBK; empty until init succeeds.
    const Text& iniPath() const { return iniPath_; }
    // The settings file's file-system name; empty until init succeeds.
    FsPath localIniPath() const;
    bool encodeValues() const { return encodeValues_; }

    // The settings file that init fixes for these names, in Windows form.
    static Text iniPathFor(const Text& appName, const Text& fileName);

private:
    void notify(const Text& message);
    // The values of the settings file as it is now.
    const ProfileIndex& currentValues();

    bool ready_ = false;
    Text iniPath_;
    bool encodeValues_ = false;
    Notifier* notifier_;
    // The file last parsed: its identity and its values.
    struct stat parsedStat_ {};
    bool parsed_ = false;
    ProfileIndex values_;
};

// Section names of the settings file (GBK).
const Text& defaultSection();   // "默认配置"
const Text& editBoxSection();   // "编辑框"
const Text& comboBoxSection();  // "组合框"
const Text& checkBoxSection();  // "选择框"
const Text& radioSection();     // "单选框"

}  // namespace velmora
