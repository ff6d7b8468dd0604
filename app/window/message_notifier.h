#pragma once
// Notifier of the window: every message opens a non-modal message box (OK
// button, the window's caption as title) on the window's thread through a
// queued call, so the caller, on any thread, never waits for the user and
// never shows a box while it holds a lock.
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "config/notifier.h"

namespace velmora {

class MessageNotifier : public QObject, public Notifier {
    Q_OBJECT
public:
    // The boxes are parented to `owner` when it still exists at show time.
    explicit MessageNotifier(QWidget* owner = nullptr);
    void setOwner(QWidget* owner);
    // Any thread.
    void showMessage(const Text& message) override;

private:
    QPointer<QWidget> owner_;  // window thread only
};

// Opens a non-modal box on the window thread and returns at once: `text`
// as plain, selectable text (a path or a digest can be copied), the caption
// of `owner`'s window as title, and a width that shows the whole title and
// text. The box deletes itself when closed; `buttons` report through its
// finished() signal.
QMessageBox* openMessageBox(QWidget* owner, const QString& text,
                            QMessageBox::StandardButtons buttons = QMessageBox::Ok);

}  // namespace velmora
