// The two API tools of the project menu, "生成API" and "测试所有API". The
// texts and the lookup live in tools/; here they meet the widgets.
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextCursor>
#include <QTreeWidget>

#include "app/project_form.h"
#include "app/window/gbk_qt.h"
#include "app/window/main_window.h"
#include "app/window/message_notifier.h"
#include "tools/api_description.h"
#include "tools/api_description_worker.h"

namespace velmora {

namespace {

// Cell (selected row, 1) of the project list; empty without a selection.
Text selectedProjectName(const QWidget& window) {
    auto* list = window.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QTreeWidgetItem* item = list ? list->currentItem() : nullptr;
    return item && item->isSelected() ? toGbk(item->text(1)) : Text();
}

// The port box as typed.
Text typedPort(const QWidget& window) {
    auto* box = window.findChild<QLineEdit*>(QStringLiteral("编辑框_服务器配置_工作端口"));
    return box ? toGbk(box->text()) : Text();
}

}  // namespace

void MainWindow::setIpLookupPage(Text pageUrl, std::chrono::milliseconds timeout) {
    apiWorker_.reset();
    ipLookupPage_ = std::move(pageUrl);
    ipLookupTimeout_ = timeout;
}

void MainWindow::generateApi() {
    if (selectedProjectName(*this).empty()) {
        notifier_.showMessage(noProjectSelectedMessage());
        return;
    }
    if (!apiWorker_) {
        // The worker's thread hands each text to the window thread; a text
        // still queued when the window goes is dropped with it.
        apiWorker_ = std::make_unique<ApiDescriptionWorker>(
            ipLookupPage_,
            [this](Text text) {
                QMetaObject::invokeMethod(
                    this, [this, text = std::move(text)] { showApiDescription(text); }, Qt::QueuedConnection);
            },
            ipLookupTimeout_);
    }
    apiWorker_->request(selectedProjectName(*this), typedPort(*this));
}

void MainWindow::showApiDescription(const Text& text) {
    const QString shown = fromGbk(text);
    if (auto* box = findChild<QPlainTextEdit*>(QStringLiteral("编辑框_情况"))) {
        QTextCursor end(box->document());
        end.movePosition(QTextCursor::End);
        end.insertText(shown);
    }
    QGuiApplication::clipboard()->setText(shown);
    tabs_->setCurrentIndex(0);
}

void MainWindow::testAllApis() {
    if (selectedProjectName(*this).empty()) {
        notifier_.showMessage(noProjectSelectedMessage());
        return;
    }
    ++testBatch_;
    testedUrls_.clear();
    bool anyFailed = false;
    for (const Text& url : apiTestUrls(selectedProjectName(*this), typedPort(*this))) {
        testedUrls_ << fromGbk(url);
        if (!openUrl(QUrl(fromGbk(url)))) anyFailed = true;
    }
    if (anyFailed) browserFailed(testBatch_, QStringLiteral("没有找到可用的浏览器"));
}

void MainWindow::browserFailed(int batch, const QString& why) {
    // Four URLs fail together: one box for the click, and none for an
    // earlier click that ends late.
    if (batch != testBatch_ || failureShownFor_ == batch) return;
    failureShownFor_ = batch;
    notifier_.showMessage(toGbk(QStringLiteral("无法启动浏览器打开测试地址(%1)。请安装浏览器,或手动打开:\n").arg(why) +
                                testedUrls_.join(QStringLiteral("\n"))));
}

}  // namespace velmora
