#pragma once
// What the window does when it has been created and when it is destroyed,
// minus the widgets: the settings store restores and saves the edit boxes
// (the window hands itself over as WindowControls), the database password
// travels packed, and the project table is opened at the start and saved at
// the end. Window thread only.
#include "config/window_controls.h"
#include "platform/text.h"
#include "projects/table_lock.h"

namespace velmora {

class UpdateService;

// "编辑框_项目名称|编辑框_是否更新|编辑框_最新版本号|编辑框_更新地址" (GBK):
// the four project-entry boxes, never saved.
const Text& projectBoxExclusions();
// "编辑框_数据库_密码" (GBK).
const Text& passwordBoxName();

// The password as the settings file keeps it: every non-empty password is
// packed, one holding "%" too (left unpacked it would not unpack at the next
// start and come back empty). Empty stays empty.
Text passwordForSave(const Text& plain);
// The password as the box shows it: a stored text is unpacked (empty when it
// does not unpack); empty stays empty.
Text passwordFromStore(const Text& stored);

// The window's hold on its settings and its project table, from the moment
// the window has been created until it is destroyed.
class WindowSession {
public:
    explicit WindowSession(UpdateService& service);
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;

    // Window created: the settings store is initialised ("自动更新服务器",
    // "pz.ini"), every edit box with a stored value gets it, the password is
    // unpacked, the table lock is taken for as long as the window lives, the
    // public folder is set and the project table is opened from its file or
    // created empty. False when a table file exists but cannot be read: the
    // store then holds no table, so nothing can overwrite the file.
    bool open(WindowControls& window);

    // Whether this window may write the table: false when another program
    // (another window) holds it; the window then shows the table but never
    // saves it. lockMessage() says why (GBK).
    bool tableWritable() const { return tableLock_.held(); }
    const Text& lockMessage() const { return lockMessage_; }

    // Window destroyed: the project table is saved (when this window holds
    // the table; from a copy taken under storeLock, written outside it), the password box is packed, and every
    // edit box but the four project boxes is written to the settings file.
    // True when the table reached its file.
    bool close(WindowControls& window);

private:
    UpdateService& service_;
    TableLock tableLock_;
    Text lockMessage_;
};

}  // namespace velmora
