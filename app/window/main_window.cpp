/*
 * Builds the main window's three tabs and support row, wires the tabs to each other and to the
 * browser launcher, and then runs the created sequence. That sequence opens the session through
 * controls_, marks the project tab unwritable when the table cannot be written, shows the server
 * as stopped and fills the project list. shutDown runs once, from closeEvent or the destructor,
 * and lets a pending project change reach the table before the session saves it. Local files
 * dropped on the window set the update file path.
 */
#include "app/window/main_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QTabWidget>
#include <QVBoxLayout>
#include <iostream>

#include "app/window/browser_launcher.h"
#include "app/window/message_notifier.h"
#include "app/window/project_tab.h"
#include "app/window/server_tab.h"
#include "app/window/settings_tab.h"
#include "app/window/support_picture.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/open_constants.h"
#include "service/update_service.h"
#include "tools/api_description_worker.h"

namespace velmora {

MainWindow::MainWindow(UpdateService& service, MessageNotifier& notifier, QWidget* parent)
    : QWidget(parent),
      service_(service),
      notifier_(notifier),
      controls_(this),
      session_(service),
      ipLookupPage_(whatIsMyIpPageUrl),
      ipLookupTimeout_(HttpClient::defaultTimeout) {
    setWindowTitle(QString::fromUtf8(formCaption));
    notifier_.setOwner(this);

    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("高级选择夹1"));
    settingsTab_ = new SettingsTab;
    // The settings are read through lambdas when the server tab asks for them, so settingsTab_
    // must exist first and later edits are seen.
    serverTab_ = new ServerTab(service_, notifier_, [this] { return settingsTab_->settingTexts(); });
    serverTab_->setAccessLogSource([this] { return settingsTab_->accessLogFile(); });
    serverTab_->setTrustedProxySource([this] { return settingsTab_->trustedProxyText(); });
    projectTab_ = new ProjectTab(service_, notifier_);
    tabs_->addTab(serverTab_, QStringLiteral("服务器情况"));
    tabs_->addTab(settingsTab_, QStringLiteral("设置"));
    tabs_->addTab(projectTab_, QStringLiteral("项目管理"));

    auto* supportLabel = new QLabel(QStringLiteral("BUG反馈:"), this);
    supportLabel->setObjectName(QStringLiteral("透明标签23"));
    auto* picture = new SupportPicture(this);
    auto* support = new QHBoxLayout;
    support->addStretch(1);
    support->addWidget(supportLabel);
    support->addWidget(picture);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addLayout(support);
    resize(kDefaultWidth, kDefaultHeight);

    browser_ = new BrowserLauncher(this);
    connect(browser_, &BrowserLauncher::failed, this, &MainWindow::browserFailed);
    useDesktopBrowser();
    connect(picture, &SupportPicture::clicked, this, [this] { openUrl(QUrl(QString::fromUtf8(supportLinkUrl))); });
    // An enabled start button means the server is stopped, hence the negation.
    connect(serverTab_, &ServerTab::startEnabledChanged, projectTab_,
            [this](bool startEnabled) { projectTab_->setServerRunning(!startEnabled); });
    connect(projectTab_, &ProjectTab::generateApiRequested, this, &MainWindow::generateApi);
    connect(projectTab_, &ProjectTab::testAllApisRequested, this, &MainWindow::testAllApis);

    windowCreated();
}

MainWindow::~MainWindow() { shutDown(); }

void MainWindow::useDesktopBrowser() {
    // testBatch_ is read when a link opens, not when the opener is made, so each open carries the
    // current click count that browserFailed gets back.
    urlOpener_ = [this](const QUrl& url) { return browser_->open(url, testBatch_); };
}

void MainWindow::windowCreated() {
    serverTab_->connectDatabase();
    if (!session_.open(controls_)) {
        // The window starts all the same; the file is left as it is.
        std::cerr << "cannot read the project database " << projectTableFile().str() << ": "
                  << gbkToUtf8(service_.projectStore.errorText()) << "\n";
    }
    // The project tab is set unwritable with the lock text, and the same text is shown as a
    // message.
    if (!session_.tableWritable()) {
        projectTab_->setTableWritable(false, session_.lockMessage());
        notifier_.showMessage(session_.lockMessage());
    }
    // The server does not run yet, whatever the boxes showed when the
    // window last closed.
    serverTab_->showStopped();
    projectTab_->fillList();
    setAcceptDrops(true);
    // The title becomes the application title only after the sequence has run.
    setWindowTitle(QString::fromUtf8(applicationTitle));
}

void MainWindow::shutDown() {
    // Both closeEvent and the destructor call this; the flag makes the second call do nothing, so
    // the table is saved once.
    if (shutDown_) return;
    shutDown_ = true;
    // A change still under way reaches the table before it is saved.
    projectTab_->finishChange();
    // Read before closing, because a failed save is reported only when the table was writable.
    const bool writable = session_.tableWritable();
    if (!session_.close(controls_) && writable) {
        std::cerr << "the project table could not be saved to " << projectTableFile().str()
                  << "\n";
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    shutDown();
    event->accept();
    // Emitted after saving, so whatever ends the program on this signal finds the settings already
    // saved.
    emit closed();
}

// One local file among the URLs is enough to accept; otherwise the drag is left unaccepted.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            return;
        }
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    // Each dropped file replaces the one before; the last one stays.
    bool any = false;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile()) continue;
        projectTab_->setUpdateFilePath(url.toLocalFile());
        any = true;
    }
    // A drop with no local file is not accepted.
    if (any) event->acceptProposedAction();
}

}  // namespace velmora
