/*
 * Shows one shared balloon window beside an entry box whenever that box gains the focus. add()
 * records each box with its offset and text and installs this object as the box's event filter.
 * eventFilter() shows the first matching tip on FocusIn, and hides the balloon on FocusOut or
 * Hide, but only for the box it currently belongs to. The label is created on the first show and
 * reused afterwards, and the single-shot expiry timer, restarted by every show, also hides it.
 */
#include "app/window/balloon_tips.h"

#include <QEvent>
#include <QLineEdit>

namespace velmora {
namespace {

// Clicked: the balloon goes, as a balloon tip does.
class Balloon : public QLabel {
public:
    // A frameless, tooltip-type top-level window that never takes the focus, so showing it does
    // not pull the focus away from the box that called it up.
    Balloon() : QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
        setObjectName(QStringLiteral("气球提示框_提示"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setForegroundRole(QPalette::ToolTipText);
        setBackgroundRole(QPalette::ToolTipBase);
        setAutoFillBackground(true);
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setMargin(6);
        setWordWrap(true);
        setMaximumWidth(360);
    }

protected:
    void mousePressEvent(QMouseEvent*) override { hide(); }
};

}  // namespace

BalloonTips::BalloonTips(QLineEdit* nameBox, QObject* parent) : QObject(parent), nameBox_(nameBox) {
    setObjectName(QStringLiteral("气球提示框"));
    expiry_.setSingleShot(true);
    connect(&expiry_, &QTimer::timeout, this, &BalloonTips::hide);
}

// The balloon has no parent, so it is deleted here; if it was already destroyed, the guarded
// pointer yields null and the delete does nothing.
BalloonTips::~BalloonTips() { delete balloon_.data(); }

void BalloonTips::add(QLineEdit* box, int y, const QString& text, bool needsName) {
    tips_.push_back({box, y, text, needsName});
    box->installEventFilter(this);
}

QString BalloonTips::visibleText() const { return balloon_ && balloon_->isVisible() ? balloon_->text() : QString(); }

void BalloonTips::show(const Tip& tip) {
    if (!balloon_) balloon_ = new Balloon;
    const QWidget* window = tip.box->window();
    lastPosition_ = window->frameGeometry().topLeft() + QPoint(539, tip.y);
    lastText_ = tip.text;
    shownFor_ = tip.box;
    balloon_->setText(tip.text);
    balloon_->adjustSize();
    balloon_->move(lastPosition_);
    balloon_->show();
    balloon_->raise();
    expiry_.start(kShowMs);
}

void BalloonTips::hide() {
    expiry_.stop();
    shownFor_ = nullptr;
    if (balloon_) balloon_->hide();
}

bool BalloonTips::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::FocusIn:
            for (const Tip& tip : tips_) {
                if (tip.box != watched) continue;
                if (tip.needsName && nameBox_->text().isEmpty()) break;
                show(tip);
                break;
            }
            break;
        case QEvent::FocusOut:
        case QEvent::Hide:
            if (watched == shownFor_) hide();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace velmora
