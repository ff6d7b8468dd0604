#pragma once
// Small builders shared by the tabs: every control gets its form name as
// objectName and its form text.
#include <QString>

class QLineEdit;
class QPushButton;
class QWidget;

namespace velmora {

// An edit box that passes dropped files on to the window (the whole window
// is the drop target).
QLineEdit* makeEditBox(QWidget* parent, const char* name, const char* text = "");
QPushButton* makeButton(QWidget* parent, const char* name, const char* text);

}  // namespace velmora
