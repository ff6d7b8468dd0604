#include "app/window/message_notifier.h"

#include <QMessageBox>
#include <QPointer>

#include "app/window/gbk_qt.h"

namespace velmora {

MessageNotifier::MessageNotifier(QWidget* owner) : owner_(owner) {}

void MessageNotifier::setOwner(QWidget* owner) { owner_ = owner; }

void MessageNotifier::showMessage(const Text& message) {
    const QString text = fromGbk(message);
    // Queued to this object's (the window's) thread, even from that thread,
    // so that the caller returns first.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, owner_);
            box->setAttribute(Qt::WA_DeleteOnClose);
            // A box left open does not keep the program alive.
            box->setAttribute(Qt::WA_QuitOnClose, false);
            box->setWindowModality(Qt::NonModal);
            box->show();
        },
        Qt::QueuedConnection);
}

}  // namespace velmora
