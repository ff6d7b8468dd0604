/*
 * Opens each URL with a separately started xdg-open process and reports the outcome as failed()
 * and ended() signals tagged with the caller's batch. Without xdg-open on the path, it returns
 * QDesktopServices' immediate answer instead, and no signal follows.
 */
#include "app/window/browser_launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace velmora {

bool BrowserLauncher::open(const QUrl& url, int batch) {
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty()) return QDesktopServices::openUrl(url);
    auto* process = new QProcess;  // no parent: see the header
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Only a normal exit with code 0 counts as success; a nonzero code or a crash first emits
    // failed() with its reason, and ended() follows in every case.
    connect(process, &QProcess::finished, this, [this, batch](int code, QProcess::ExitStatus status) {
        const bool ok = status == QProcess::NormalExit && code == 0;
        if (!ok) {
            emit failed(batch, status == QProcess::NormalExit ? QStringLiteral("xdg-open 以代码 %1 结束").arg(code)
                                                              : QStringLiteral("xdg-open 异常结束"));
        }
        emit ended(batch, ok);
    });
    connect(process, &QProcess::errorOccurred, this, [this, batch](QProcess::ProcessError error) {
        // Only a failed start is handled here, since finished() is never emitted for it; the other
        // errors are left to the finished() handler.
        if (error != QProcess::FailedToStart) return;
        emit failed(batch, QStringLiteral("xdg-open 无法启动"));
        emit ended(batch, false);
    });
    // Deleted once over, whether the launcher still exists or not.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) process->deleteLater();
    });
    process->start(xdgOpen, {url.toString(QUrl::FullyEncoded)});
    return true;
}

}  // namespace velmora
