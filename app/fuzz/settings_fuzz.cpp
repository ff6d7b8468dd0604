// Fuzz target: arbitrary bytes as the settings file. Every key of the
// server settings is read from section "编辑框" the way the headless server
// and the window read it, and turned into the server's arguments; then one
// entry taken from the input is written into the content and must read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/server_settings.h"
#include "platform/ini_profile.h"
#include "platform/text_codec.h"

namespace {

using namespace velmora;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Text section = utf8ToGbk("编辑框");
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    // The index that readers keep answers every key as a pass over the
    // content does.
    const ProfileIndex index(content);
    const ServerSettingTexts texts = readSettingTexts([&](const Text& key) {
        const Text value = profileValue(content, section, key);
        check(index.value(section, key) == value);
        return value;
    });
    const ServerArguments arguments = toServerArguments(texts);
    check(arguments.packetLimitBytes != 0);

    // An entry from the first bytes of the input: section and key of up to
    // 8 bytes, a value of up to 32.
    if (size < 3) return 0;
    const size_t sectionLength = data[0] % 9;
    const size_t keyLength = data[1] % 9;
    const size_t valueLength = data[2] % 33;
    std::string_view rest = content.substr(3);
    if (rest.size() < sectionLength + keyLength + valueLength) return 0;
    const std::string_view newSection = rest.substr(0, sectionLength);
    const std::string_view key = rest.substr(sectionLength, keyLength);
    const std::string_view value = rest.substr(sectionLength + keyLength, valueLength);
    const std::string_view file = rest.substr(sectionLength + keyLength + valueLength);
    std::optional<Bytes> written = profileWithValue(file, newSection, key, value);
    check(written.has_value() == profileEntryStorable(newSection, key, value));
    if (written) {
        check(profileValue(*written, newSection, key) == trimmed(value));
        check(ProfileIndex(*written).value(newSection, key) == trimmed(value));
    }
    check(ProfileIndex(content).value(newSection, key) == profileValue(content, newSection, key));
    return 0;
}
