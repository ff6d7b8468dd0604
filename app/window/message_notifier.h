#pragma once
// Notifier of the window: every message opens a non-modal message box (OK
// button, default caption) on the window's thread through a queued call, so
// the caller, on any thread, never waits for the user and never shows a box
// while it holds a lock.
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

}  // namespace velmora
