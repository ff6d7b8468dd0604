#pragma once
// A window on a fresh data folder for Qt tests: drive C points at a
// temporary folder, the application's objects and the main window are
// created as the program creates them, and can be closed and created again
// on the same folder (a restart).
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <memory>

#include "app/window/main_window.h"
#include "app/window/message_notifier.h"
#include "service/release_counts_saver.h"
#include "service/update_service.h"
#include "test_support/temp_dir.h"

namespace velmora {

class WindowFixture {
public:
    // Creates the folder and starts the window on it.
    WindowFixture();
    // Closes the window (it saves) unless a test closed it already.
    ~WindowFixture();
    WindowFixture(const WindowFixture&) = delete;
    WindowFixture& operator=(const WindowFixture&) = delete;

    // Closes the window like the user does, then destroys it and the
    // application's objects.
    void close();
    // close(), then a new start on the same folder.
    void restart();

    MainWindow& window() { return *window_; }
    UpdateService& service() { return *service_; }
    const std::filesystem::path& root() const { return tmp_.path(); }
    std::filesystem::path configFolder() const;  // ".../To configure/自动更新服务器"

    // The control of that objectName; a test failure when it is missing.
    template <typename T>
    T* find(const char* name) {
        T* w = window_->findChild<T*>(QString::fromUtf8(name));
        if (!w) qWarning("no control %s", name);
        return w;
    }
    QLineEdit* edit(const char* name) { return find<QLineEdit>(name); }
    QPushButton* button(const char* name) { return find<QPushButton>(name); }
    void type(const char* name, const QString& text) { edit(name)->setText(text); }
    // Clicks the button and, when that started a change of the table (新增,
    // 修改), waits until the change is over. False when it never ends.
    bool press(const char* name);
    // Waits for a change of the table under way; true at once when none is.
    bool waitForChange();
    QString text(const char* name) { return edit(name)->text(); }

    // Lets queued calls run, then returns the texts of the message boxes
    // that are open, in the order they opened, and closes them.
    QStringList takeMessages();

private:
    void start();

    TempDir tmp_;
    std::unique_ptr<MessageNotifier> notifier_;
    std::unique_ptr<UpdateService> service_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<ReleaseCountsSaver> releaseCountsSaver_;  // made after the window, gone before the service
};

}  // namespace velmora
