#include "app/window/tests/window_fixture.h"

#include <QMessageBox>
#include <QSignalSpy>
#include <cstdlib>

#include "app/service_control.h"
#include "app/window/project_tab.h"
#include "app/window/release_counts_saving.h"

namespace velmora {

WindowFixture::WindowFixture() {
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    start();
}

WindowFixture::~WindowFixture() { close(); }

void WindowFixture::start() {
    notifier_ = std::make_unique<MessageNotifier>();
    service_ = std::make_unique<UpdateService>(notifier_.get());
    window_ = std::make_unique<MainWindow>(*service_, *notifier_);
    window_->setUrlOpener([](const QUrl&) { return true; });
    releaseCountsSaver_ = saveReleaseCountsOf(*service_);
    window_->show();
}

void WindowFixture::close() {
    if (!window_) return;
    window_->close();
    // The program ends here without stopping the server; a test process
    // goes on, so it stops what it started.
    stopAllServices(*service_);
    takeMessages();
    releaseCountsSaver_.reset();
    window_.reset();
    service_.reset();
    notifier_.reset();
}

void WindowFixture::restart() {
    close();
    start();
}

bool WindowFixture::press(const char* name) {
    button(name)->click();
    return waitForChange();
}

bool WindowFixture::waitForChange() {
    ProjectTab& tab = window_->projectTab();
    // The end is queued to this thread, so it cannot slip in before the spy.
    if (!tab.changeRunning()) return true;
    QSignalSpy spy(&tab, &ProjectTab::changeFinished);
    return spy.wait(120000);
}

std::filesystem::path WindowFixture::configFolder() const {
    return tmp_.path() / "velmora-update-server" / "To configure" / "自动更新服务器";
}

QStringList WindowFixture::takeMessages() {
    QCoreApplication::processEvents();
    QStringList texts;
    // Boxes are children of the window; creation order is the order shown.
    for (QMessageBox* box : window_->findChildren<QMessageBox*>()) {
        if (!box->isVisible()) continue;
        texts << box->text();
        box->close();
    }
    QCoreApplication::processEvents();
    return texts;
}

}  // namespace velmora
