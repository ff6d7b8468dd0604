/*
 * Builds an in-memory window for settings-store tests. The edit, check, radio and combo calls each
 * append one control and return the window, so the calls chain; the WindowControls overrides then
 * read and change those controls. Names and texts arrive in UTF-8 and are stored in GBK, so
 * lookups by name convert first. A ControlId is the control's index in the list, and the shown
 * code only appends, so ids stay valid.
 */
#include "config/tests/fake_window.h"

#include <gtest/gtest.h>

#include "platform/text_codec.h"

namespace velmora::testing {

namespace {

FakeControl makeControl(ControlKind kind, const std::string& name) {
    FakeControl c;
    c.kind = kind;
    c.name = utf8ToGbk(name);
    return c;
}

}  // namespace

FakeWindow& FakeWindow::edit(const std::string& name, const std::string& text) {
    controls_.push_back(makeControl(ControlKind::EditBox, name));
    controls_.back().text = utf8ToGbk(text);
    // The strict conversion yields no value when some character has no GBK form, and
    // textHasGbkForm later reports that.
    controls_.back().gbkForm = utf8ToGbkStrict(text).has_value();
    return *this;
}

FakeWindow& FakeWindow::check(const std::string& name, bool checked) {
    controls_.push_back(makeControl(ControlKind::CheckBox, name));
    controls_.back().checked = checked;
    return *this;
}

FakeWindow& FakeWindow::radio(const std::string& name, bool checked) {
    controls_.push_back(makeControl(ControlKind::RadioButton, name));
    controls_.back().checked = checked;
    return *this;
}

FakeWindow& FakeWindow::combo(const std::string& name, std::vector<ComboItem> items, bool typedText, int selected,
                              const std::string& text) {
    FakeControl c = makeControl(ControlKind::ComboBox, name);
    c.text = utf8ToGbk(text);
    c.typedText = typedText;
    c.selected = selected;
    for (ComboItem& item : items) c.items.push_back({utf8ToGbk(item.text), item.value});
    // A box without typed text shows its selected item, so the given text is replaced. A selected
    // index past the items throws from at().
    if (!typedText && selected >= 0) c.text = c.items.at(selected).text;
    controls_.push_back(std::move(c));
    return *this;
}

FakeControl& FakeWindow::at(const std::string& name) {
    const Text gbk = utf8ToGbk(name);
    for (FakeControl& c : controls_)
        if (c.name == gbk) return c;
    // ADD_FAILURE does not stop the test, so one shared static control stands in for every missing
    // name and the caller's access stays valid.
    ADD_FAILURE() << "no control " << name;
    static FakeControl none;
    return none;
}

std::string FakeWindow::textOf(const std::string& name) { return gbkToUtf8(at(name).text); }

std::vector<ControlEntry> FakeWindow::controls(ControlKind kind) {
    std::vector<ControlEntry> out;
    for (size_t i = 0; i < controls_.size(); ++i)
        if (controls_[i].kind == kind) out.push_back({static_cast<ControlId>(i), controls_[i].name});
    return out;
}

void FakeWindow::setSelectedIndex(ControlId id, int index) {
    FakeControl& c = controls_.at(id);
    c.selected = index;
    // An index of -1 leaves the text empty.
    c.text = index >= 0 ? c.items.at(index).text : Text();
}

}  // namespace velmora::testing
