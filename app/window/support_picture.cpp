/*
 * A QLabel that shows an 84×22 rounded blue badge drawn in code, and emits clicked only when a
 * left press and its release both happen on it.
 */
#include "app/window/support_picture.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

namespace velmora {
namespace {

QPixmap supportImage() {
    QPixmap image(84, 22);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(40, 110, 200));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(image.rect(), 5, 5);
    p.setPen(Qt::white);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("联系我们"));
    return image;
}

}  // namespace

SupportPicture::SupportPicture(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("图片框1"));
    setPixmap(supportImage());
    setCursor(Qt::PointingHandCursor);
}

void SupportPicture::mousePressEvent(QMouseEvent* event) {
    // Remembers whether the press was the left button; the release needs this to count as a click.
    pressed_ = event->button() == Qt::LeftButton;
}

void SupportPicture::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = pressed_;
    pressed_ = false;
    // The press flag is cleared on every release. A release outside the rect, or with another
    // button, emits nothing, so dragging off the badge cancels the click.
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit clicked();
    }
}

}  // namespace velmora
