/*
 * Creates line edits and push buttons under parent, with name as objectName and both strings read
 * as UTF-8.
 */
#include "app/window/window_widgets.h"

#include <QLineEdit>
#include <QPushButton>

namespace velmora {

QLineEdit* makeEditBox(QWidget* parent, const char* name, const char* text) {
    auto* box = new QLineEdit(QString::fromUtf8(text), parent);
    box->setObjectName(QString::fromUtf8(name));
    // Refusing drops lets a dropped file reach the window behind.
    box->setAcceptDrops(false);
    return box;
}

QPushButton* makeButton(QWidget* parent, const char* name, const char* text) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(QString::fromUtf8(name));
    return button;
}

}  // namespace velmora
