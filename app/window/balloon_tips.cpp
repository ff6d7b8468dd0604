#include "app/window/balloon_tips.h"

#include <QEvent>
#include <QLineEdit>
#include <QToolTip>

namespace velmora {

BalloonTips::BalloonTips(QLineEdit* nameBox, QObject* parent) : QObject(parent), nameBox_(nameBox) {
    setObjectName(QStringLiteral("气球提示框"));
}

void BalloonTips::add(QLineEdit* box, int y, const QString& text, bool needsName) {
    tips_.push_back({box, y, text, needsName});
    box->installEventFilter(this);
}

bool BalloonTips::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::FocusIn) return false;
    for (const Tip& tip : tips_) {
        if (tip.box != watched) continue;
        if (tip.needsName && nameBox_->text().isEmpty()) break;
        const QWidget* window = tip.box->window();
        lastPosition_ = window->frameGeometry().topLeft() + QPoint(539, tip.y);
        lastText_ = tip.text;
        QToolTip::showText(lastPosition_, tip.text, tip.box);
        break;
    }
    return false;
}

}  // namespace velmora
