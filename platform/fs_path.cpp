#include "platform/fs_path.h"

#include <optional>

#include "platform/text_codec.h"

namespace velmora {

FsPath FsPath::operator/(std::string_view component) const {
    std::string joined = name_;
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(component);
    return FsPath(std::move(joined));
}

namespace {

// Length of the UTF-8 sequence that starts at `s[i]`, 0 when it is not one.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4                  ? 4
                                                                     : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

Text displayText(const FsPath& path) {
    // Character by character, so that one character GBK cannot write shows
    // as one "?" however many bytes it has.
    const std::string_view name = path.str();
    Text out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t n = sequenceLength(name, i);
        if (n == 1) {
            out.push_back(name[i]);
        } else if (n == 0) {
            out.push_back('?');
        } else if (std::optional<std::string> gbk = utf8ToGbkStrict(name.substr(i, n))) {
            out.append(*gbk);
        } else {
            out.push_back('?');
        }
        i += n == 0 ? 1 : n;
    }
    return out;
}

}  // namespace velmora
