#pragma once
// The settings store's view of a window: the controls of one kind inside it
// and their values. The window implements this (the Qt window walks its
// widgets by kind and objectName); the store stays free of any toolkit.
//
// Every text crossing this interface is GBK; the window converts at its side.
// Called on the window's thread only.
#include <cstdint>
#include <vector>

#include "platform/text.h"

namespace velmora {

enum class ControlKind { EditBox, ComboBox, CheckBox, RadioButton };

// Names a control for the calls below; valid until the window's set of
// controls changes. Its value means something only to the window.
using ControlId = int;

struct ControlEntry {
    ControlId id;
    Text name;  // the control's name from the form, e.g. "编辑框_服务器配置_工作端口"
};

struct ComboItem {
    Text text;
    int32_t value;  // the number kept with the item
};

class WindowControls {
public:
    virtual ~WindowControls() = default;

    // Every control of `kind` inside the window at any depth (group boxes and
    // tab pages included), in the window's own order.
    virtual std::vector<ControlEntry> controls(ControlKind kind) = 0;

    // Edit boxes and combo boxes.
    virtual Text text(ControlId id) = 0;
    virtual void setText(ControlId id, const Text& text) = 0;
    // False when the box's text holds a character that GBK cannot write, so
    // that text() shows it as "?". The store never keeps such a text: a file
    // name with a "?" in place of "ø" would name another file, or none.
    virtual bool textHasGbkForm(ControlId) { return true; }

    // Check boxes and radio buttons.
    virtual bool isChecked(ControlId id) = 0;
    virtual void setChecked(ControlId id, bool checked) = 0;

    // Combo boxes. A box that takes typed text is the toolkit's type 2; the
    // store keeps its text, and the selected index for every other box.
    virtual bool acceptsTypedText(ControlId id) = 0;
    virtual int selectedIndex(ControlId id) = 0;  // -1: nothing selected
    virtual void setSelectedIndex(ControlId id, int index) = 0;
    virtual std::vector<ComboItem> items(ControlId id) = 0;
    virtual void addItem(ControlId id, const ComboItem& item) = 0;
};

}  // namespace velmora
