#pragma once
// The settings store's view of a widget tree: edit boxes are QLineEdit and
// QPlainTextEdit, combo boxes QComboBox, check boxes QCheckBox, radio
// buttons QRadioButton; a control's name is its objectName. Widgets without
// a name (Qt's own inner parts) are not controls.
//
// Refers to the root widget, which must outlive it. Window thread only.
#include <QPointer>
#include <QWidget>
#include <vector>

#include "config/window_controls.h"

namespace velmora {

class WidgetControls : public WindowControls {
public:
    explicit WidgetControls(QWidget* root) : root_(root) {}

    std::vector<ControlEntry> controls(ControlKind kind) override;
    Text text(ControlId id) override;
    void setText(ControlId id, const Text& text) override;
    bool textHasGbkForm(ControlId id) override;
    bool isChecked(ControlId id) override;
    void setChecked(ControlId id, bool checked) override;
    bool acceptsTypedText(ControlId id) override;
    int selectedIndex(ControlId id) override;
    void setSelectedIndex(ControlId id, int index) override;
    std::vector<ComboItem> items(ControlId id) override;
    void addItem(ControlId id, const ComboItem& item) override;

private:
    QWidget* widget(ControlId id) const;

    QWidget* root_;
    // The widgets handed out by the last controls() call; ids index it.
    std::vector<QPointer<QWidget>> handedOut_;
};

}  // namespace velmora
