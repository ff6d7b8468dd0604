/*
 * Runs the window's start and end steps against the UpdateService. open() initialises the settings
 * store, restores the edit boxes, unpacks the password in its box, takes the table lock and keeps
 * a GBK message for any lock outcome but Held, then prepares the service. close() saves the table
 * only while the lock is held, packs the password back into its box before saveEditBoxes writes
 * the boxes, and releases the lock last.
 */
#include "app/window_session.h"

#include <mutex>

#include "app/packed_byte_list.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"

namespace velmora {
namespace {

// The password box of the window, if it has one.
std::optional<ControlId> passwordBox(WindowControls& window) {
    // Matched by GBK name; a window without this box yields nullopt, and the password steps are
    // skipped.
    for (const ControlEntry& c : window.controls(ControlKind::EditBox)) {
        if (c.name == passwordBoxName()) return c.id;
    }
    return std::nullopt;
}

}  // namespace

const Text& projectBoxExclusions() {
    static const Text text = utf8ToGbk("编辑框_项目名称|编辑框_是否更新|编辑框_最新版本号|编辑框_更新地址");
    return text;
}

const Text& passwordBoxName() {
    static const Text text = utf8ToGbk("编辑框_数据库_密码");
    return text;
}

Text passwordForSave(const Text& plain) { return plain.empty() ? Text{} : packByteList(plain); }

Text passwordFromStore(const Text& stored) { return stored.empty() ? Text{} : unpackByteList(stored); }

WindowSession::WindowSession(UpdateService& service)
    : service_(service),
      tableLock_(projectTableFile().str()) {}

bool WindowSession::open(WindowControls& window) {
    // Must come before restoreEditBoxes, which reads the stored values.
    service_.configStore.init(utf8ToGbk("自动更新服务器"), "pz.ini", false);
    service_.configStore.restoreEditBoxes(window);
    if (std::optional<ControlId> box = passwordBox(window)) {
        const Text stored = window.text(*box);
        if (!stored.empty()) window.setText(*box, passwordFromStore(stored));
    }
    switch (tableLock_.acquire(TableLock::Hold::Session)) {
        case TableLock::Status::Held:
            break;
        case TableLock::Status::HeldByAnother:
            lockMessage_ = utf8ToGbk("项目表已被另一个程序打开,本窗口的修改不会保存");
            break;
        case TableLock::Status::TimedOut:
            lockMessage_ = utf8ToGbk("项目表正被项目命令修改,本窗口的修改不会保存");
            break;
        case TableLock::Status::Failed:
            lockMessage_ = utf8ToGbk("项目表无法锁定,本窗口的修改不会保存: " + tableLock_.error());
            break;
    }
    // The lock outcome does not change the result; it only sets lockMessage_.
    return service_.prepare();
}

bool WindowSession::close(WindowControls& window) {
    bool saved = false;
    if (tableLock_.held()) {
        // Saved from a copy of references taken under the lock: writing a
        // large table out must not hold up the server's answers.
        MemDatabase copy;
        {
            std::lock_guard<Lock> hold(service_.storeLock);
            // The copy is taken under storeLock; the save below runs without it.
            copy = service_.projectStore;
        }
        saved = copy.isCreated() && copy.save(projectTableFile(), {});
    }
    if (std::optional<ControlId> box = passwordBox(window)) {
        // Packing must come before saveEditBoxes, or the plain password would be written.
        window.setText(*box, passwordForSave(window.text(*box)));
    }
    service_.configStore.saveEditBoxes(window, projectBoxExclusions());
    // Released after the save, so no other holder can take the table while it is being written.
    tableLock_.release();
    return saved;
}

}  // namespace velmora
