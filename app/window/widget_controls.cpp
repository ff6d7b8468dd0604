/*
 * Adapts a Qt widget tree to WindowControls. controls() walks the tree below root_ and hands out
 * ids that index handedOut_; every other method turns its id back into a widget through widget()
 * and acts by casting it to the concrete Qt class. Ids stay valid only until the next controls()
 * call, which clears and refills the list. A widget destroyed since then comes back null through
 * its QPointer, so the accessors then do nothing or return an empty or default result. Texts cross
 * in GBK through toGbk and fromGbk.
 */
#include "app/window/widget_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>

#include "app/window/gbk_qt.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

bool isKind(QWidget* w, ControlKind kind) {
    switch (kind) {
        case ControlKind::EditBox:
            // A combo box's own line edit belongs to the combo box.
            return (qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w->parentWidget())) ||
                   qobject_cast<QPlainTextEdit*>(w);
        case ControlKind::ComboBox:
            return qobject_cast<QComboBox*>(w);
        case ControlKind::CheckBox:
            return qobject_cast<QCheckBox*>(w);
        case ControlKind::RadioButton:
            return qobject_cast<QRadioButton*>(w);
    }
    // Reached only for a value outside the four enumerators.
    return false;
}

}  // namespace

// Ids are positions in this call's result: for named edit boxes "a" and "b" plus an unnamed one, a
// gets 0 and b gets 1.
std::vector<ControlEntry> WidgetControls::controls(ControlKind kind) {
    handedOut_.clear();
    std::vector<ControlEntry> out;
    // findChildren walks the tree depth-first in creation order: the form's order.
    for (QWidget* w : root_->findChildren<QWidget*>()) {
        // Unnamed widgets never get an id, so they stay out of handedOut_.
        if (w->objectName().isEmpty() || !isKind(w, kind)) continue;
        out.push_back({static_cast<ControlId>(handedOut_.size()), toGbk(w->objectName())});
        handedOut_.emplace_back(w);
    }
    return out;
}

QWidget* WidgetControls::widget(ControlId id) const {
    // A negative id, or one from an earlier and longer list, resolves to null.
    if (id < 0 || static_cast<size_t>(id) >= handedOut_.size()) return nullptr;
    // Null when the widget was destroyed after controls() handed it out.
    return handedOut_[static_cast<size_t>(id)].data();
}

// Check boxes and radio buttons have no text here and give an empty Text.
Text WidgetControls::text(ControlId id) {
    QWidget* w = widget(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return toGbk(e->text());
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) return toGbk(e->toPlainText());
    if (auto* c = qobject_cast<QComboBox*>(w)) return toGbk(c->currentText());
    return {};
}

bool WidgetControls::textHasGbkForm(ControlId id) {
    QWidget* w = widget(id);
    QString text;
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) text = e->toPlainText();
    else if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
    // Tests a strict UTF-8 to GBK conversion, so the answer is false when the text holds a
    // character GBK cannot hold.
    return utf8ToGbkStrict(text.toStdString()).has_value();
}

void WidgetControls::setText(ControlId id, const Text& text) {
    QWidget* w = widget(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(fromGbk(text));
    else if (auto* e = qobject_cast<QPlainTextEdit*>(w)) e->setPlainText(fromGbk(text));
    else if (auto* c = qobject_cast<QComboBox*>(w)) c->setCurrentText(fromGbk(text));
}

bool WidgetControls::isChecked(ControlId id) {
    // QAbstractButton covers both check boxes and radio buttons.
    auto* b = qobject_cast<QAbstractButton*>(widget(id));
    return b && b->isChecked();
}

void WidgetControls::setChecked(ControlId id, bool checked) {
    if (auto* b = qobject_cast<QAbstractButton*>(widget(id))) b->setChecked(checked);
}

bool WidgetControls::acceptsTypedText(ControlId id) {
    auto* c = qobject_cast<QComboBox*>(widget(id));
    return c && c->isEditable();
}

int WidgetControls::selectedIndex(ControlId id) {
    auto* c = qobject_cast<QComboBox*>(widget(id));
    // -1 for a widget that is not a combo box, the same value QComboBox gives when nothing is
    // selected.
    return c ? c->currentIndex() : -1;
}

void WidgetControls::setSelectedIndex(ControlId id, int index) {
    if (auto* c = qobject_cast<QComboBox*>(widget(id))) c->setCurrentIndex(index);
}

std::vector<ComboItem> WidgetControls::items(ControlId id) {
    std::vector<ComboItem> out;
    if (auto* c = qobject_cast<QComboBox*>(widget(id))) {
        // An item without integer data reads as 0, since QVariant::toInt returns 0 when it cannot
        // convert.
        for (int i = 0; i < c->count(); ++i) out.push_back({toGbk(c->itemText(i)), c->itemData(i).toInt()});
    }
    return out;
}

void WidgetControls::addItem(ControlId id, const ComboItem& item) {
    // The value goes in as item data, which items() reads back.
    if (auto* c = qobject_cast<QComboBox*>(widget(id))) c->addItem(fromGbk(item.text), item.value);
}

}  // namespace velmora
