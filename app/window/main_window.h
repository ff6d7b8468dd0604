#pragma once
// The main window: the tabs "服务器情况", "设置" and "项目管理" in the tab
// control "高级选择夹1", the support link below them, and the window's own
// duties: the session (settings restored and the table opened when it is
// created; table, password and settings saved when it closes) and the drop
// target (a file dropped anywhere on it names the update file).
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/window/widget_controls.h"
#include "app/window_session.h"
#include "platform/text.h"

class QTabWidget;

namespace velmora {

class ApiDescriptionWorker;
class BrowserLauncher;
class MessageNotifier;
class ProjectTab;
class ServerTab;
class SettingsTab;
class UpdateService;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    // Runs the window-created sequence before it returns. `service` and
    // `notifier` must outlive the window.
    MainWindow(UpdateService& service, MessageNotifier& notifier, QWidget* parent = nullptr);
    // Saves like a close when the window was never closed.
    ~MainWindow() override;

    // The size the window opens with: the project list shows ten rows.
    static constexpr int kDefaultWidth = 820;
    static constexpr int kDefaultHeight = 620;

    // How links open; the desktop's browser unless a test replaces it. The
    // opener answers false when no browser could be started for the link;
    // the desktop's opener can also tell so later (browserFailed).
    using UrlOpener = std::function<bool(const QUrl&)>;
    void setUrlOpener(UrlOpener opener) { urlOpener_ = std::move(opener); }
    // Back to the desktop's browser (BrowserLauncher).
    void useDesktopBrowser();
    bool openUrl(const QUrl& url) { return urlOpener_(url); }

    // The what-is-my-IP page "生成API" reads the public address from, and the
    // time-out of each page fetch; tests point it at a local page.
    void setIpLookupPage(Text pageUrl, std::chrono::milliseconds timeout);

    ServerTab& serverTab() { return *serverTab_; }
    SettingsTab& settingsTab() { return *settingsTab_; }
    ProjectTab& projectTab() { return *projectTab_; }
    QTabWidget& tabs() { return *tabs_; }

signals:
    // The window-destroyed sequence has run; the program may end.
    void closed();

public slots:
    // The project menu's API tools.
    void generateApi();   // "生成API"
    void testAllApis();   // "测试所有API"

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void windowCreated();
    // Appends a "生成API" text to "编辑框_情况", puts it on the clipboard and
    // shows the first tab.
    void showApiDescription(const Text& text);
    void shutDown();
    // "测试所有API" could not start a browser for the URLs of `batch`: one
    // message box per click, with the URLs to open by hand.
    void browserFailed(int batch, const QString& why);

    UpdateService& service_;
    MessageNotifier& notifier_;
    WidgetControls controls_;
    WindowSession session_;
    QTabWidget* tabs_;
    ServerTab* serverTab_;
    SettingsTab* settingsTab_;
    ProjectTab* projectTab_;
    UrlOpener urlOpener_;
    BrowserLauncher* browser_;
    int testBatch_ = 0;         // "测试所有API" clicks so far
    int failureShownFor_ = -1;  // the last click whose failure was said
    QStringList testedUrls_;    // the URLs of the last click
    bool shutDown_ = false;
    Text ipLookupPage_;
    std::chrono::milliseconds ipLookupTimeout_;
    // Builds the "生成API" texts off the window thread; made by the first
    // request. Destroyed before the widgets, so no text arrives after.
    std::unique_ptr<ApiDescriptionWorker> apiWorker_;
};

}  // namespace velmora
