#pragma once
// Opens links in the desktop's browser and tells when that failed, so that
// the window can say so instead of leaving a click without effect: through
// xdg-open (the desktop's own choice of browser), which ends with a failure
// when it could start none; without xdg-open, through Qt's own search of
// known browsers, which answers at once.
//
// An xdg-open that is still running when the window closes (some desktops
// run the browser in its place) is left alone, never killed: its process
// object has no parent and goes only when it has finished.
// Window thread only.
#include <QObject>
#include <QUrl>

namespace velmora {

class BrowserLauncher : public QObject {
    Q_OBJECT
public:
    explicit BrowserLauncher(QObject* parent = nullptr) : QObject(parent) {}

    // Starts opening `url`; false when no way to open it was found at all.
    // A later failure arrives as failed(`batch`, ...).
    bool open(const QUrl& url, int batch);

signals:
    // Opening a URL of `batch` failed; `why` says how (for the message).
    void failed(int batch, const QString& why);
    // An xdg-open of `batch` has ended, well or not (after failed()).
    void ended(int batch, bool ok);
};

}  // namespace velmora
