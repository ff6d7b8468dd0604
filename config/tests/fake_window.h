#pragma once
// Test doubles for the settings store: a window of named controls kept in
// memory, and a notifier that records its messages.
#include <string>
#include <vector>

#include "config/notifier.h"
#include "config/window_controls.h"

namespace velmora::testing {

struct FakeControl {
    ControlKind kind = ControlKind::EditBox;
    Text name;  // GBK
    Text text;
    bool gbkForm = true;  // the text as given has a GBK form
    bool checked = false;
    bool typedText = false;  // combo box that takes typed text
    int selected = -1;
    std::vector<ComboItem> items;
};

class FakeWindow : public WindowControls {
public:
    // Names and texts are given in UTF-8 and kept in GBK, as a window hands them over.
    FakeWindow& edit(const std::string& name, const std::string& text = {});
    FakeWindow& check(const std::string& name, bool checked);
    FakeWindow& radio(const std::string& name, bool checked);
    FakeWindow& combo(const std::string& name, std::vector<ComboItem> items, bool typedText, int selected,
                      const std::string& text = {});

    // The control of that (UTF-8) name; fails the test when missing.
    FakeControl& at(const std::string& name);
    // The text of that control in UTF-8.
    std::string textOf(const std::string& name);

    std::vector<ControlEntry> controls(ControlKind kind) override;
    Text text(ControlId id) override { return controls_.at(id).text; }
    void setText(ControlId id, const Text& text) override {
        controls_.at(id).text = text;
        controls_.at(id).gbkForm = true;
    }
    bool textHasGbkForm(ControlId id) override { return controls_.at(id).gbkForm; }
    bool isChecked(ControlId id) override { return controls_.at(id).checked; }
    void setChecked(ControlId id, bool checked) override { controls_.at(id).checked = checked; }
    bool acceptsTypedText(ControlId id) override { return controls_.at(id).typedText; }
    int selectedIndex(ControlId id) override { return controls_.at(id).selected; }
    void setSelectedIndex(ControlId id, int index) override;
    std::vector<ComboItem> items(ControlId id) override { return controls_.at(id).items; }
    void addItem(ControlId id, const ComboItem& item) override { controls_.at(id).items.push_back(item); }

private:
    std::vector<FakeControl> controls_;
};

class RecordingNotifier : public Notifier {
public:
    void showMessage(const Text& message) override { messages.push_back(message); }
    std::vector<Text> messages;  // GBK, in the order shown
};

}  // namespace velmora::testing
