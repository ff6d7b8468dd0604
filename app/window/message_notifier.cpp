#include "app/window/message_notifier.h"

#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QSpacerItem>

#include "app/window/gbk_qt.h"
#include "service/open_constants.h"

namespace velmora {

MessageNotifier::MessageNotifier(QWidget* owner) : owner_(owner) {}

void MessageNotifier::setOwner(QWidget* owner) { owner_ = owner; }

void MessageNotifier::showMessage(const Text& message) {
    const QString text = fromGbk(message);
    // Queued to this object's (the window's) thread, even from that thread,
    // so that the caller returns first.
    QMetaObject::invokeMethod(
        this, [this, text] { openMessageBox(owner_, text); }, Qt::QueuedConnection);
}

QMessageBox* openMessageBox(QWidget* owner, const QString& text, QMessageBox::StandardButtons buttons) {
    const QString title = owner ? owner->window()->windowTitle() : QString::fromUtf8(applicationTitle);
    auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, buttons, owner);
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A box left open does not keep the program alive.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->setWindowModality(Qt::NonModal);
    // A box sizes itself by its text alone, so a short message left the
    // title cut to "v…er". The title bar also holds the window manager's
    // icon and buttons; the text line is kept readable beside it.
    const QFontMetrics metrics(box->font());
    const int titleWidth = metrics.horizontalAdvance(title) + 160;
    int textWidth = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        textWidth = std::max(textWidth, metrics.horizontalAdvance(line) + 40);
    }
    const int width = std::min(std::max({titleWidth, textWidth, 320}), 900);
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    box->show();
    return box;
}

}  // namespace velmora
