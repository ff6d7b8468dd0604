/*
 * Makes names fit to show to people and programs. utf8Sequence checks one UTF-8 sequence at a
 * time. fileNameUtf8 uses it to keep valid sequences and replace bad bytes, and displayWidth uses
 * it to count columns from rough wide and combining ranges. terminalText and jsonString walk the
 * text byte by byte and escape control characters; c1OrSeparatorAt finds the multi-byte C1
 * controls and U+2028 and U+2029 for them.
 */
#include "stats/display_text.h"

#include <cstdint>

#include "platform/text_codec.h"

namespace velmora {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when none starts there.
size_t utf8Sequence(std::string_view s, uint32_t& cp) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    size_t n = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // is rejected rather than read past.
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

bool wide(uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

bool combining(uint32_t cp) {
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F);
}

}  // namespace

std::string projectNameUtf8(std::string_view gbkName) { return gbkToUtf8(gbkName); }

std::string fileNameUtf8(std::string_view fsName) {
    std::string out;
    out.reserve(fsName.size());
    while (!fsName.empty()) {
        uint32_t cp = 0;
        const size_t n = utf8Sequence(fsName, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped. E2 82 41 gives two replacements and keeps "A": E2 fails on
            // the third byte, and 82 is no lead byte.
            fsName.remove_prefix(1);
        } else {
            out.append(fsName.substr(0, n));
            fsName.remove_prefix(n);
        }
    }
    return out;
}

size_t displayWidth(std::string_view utf8) {
    size_t width = 0;
    while (!utf8.empty()) {
        uint32_t cp = 0;
        size_t n = utf8Sequence(utf8, cp);
        if (n == 0) {
            // An invalid byte counts as one column, as the U+FFFD that fileNameUtf8 puts in its
            // place would.
            n = 1;
            cp = 0xFFFD;
        }
        width += combining(cp) ? 0 : (wide(cp) ? 2 : 1);
        utf8.remove_prefix(n);
    }
    return width;
}

namespace {

constexpr const char* kHexDigits = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 15];
}

// The C1 control or separator that starts at `s[i]` (two or three bytes of
// UTF-8), or 0.
uint32_t c1OrSeparatorAt(std::string_view s, size_t i, size_t* length) {
    // Bytes past the end read as 0, so a lone C2 or E2 at the end of the text matches nothing.
    const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    if (b(i) == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) {
        *length = 2;
        return b(i + 1);
    }
    if (b(i) == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
        *length = 3;
        // E2 80 A8 gives 0x2000 | 0x28 = 0x2028.
        return 0x2000 | (b(i + 2) & 0x3F);  // U+2028, U+2029
    }
    return 0;
}

}  // namespace

std::string terminalText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        size_t length = 0;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        } else if (const uint32_t cp = c1OrSeparatorAt(utf8, i, &length); cp != 0 && cp < 0x100) {
            appendUnicodeEscape(out, cp);
            i += length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string jsonString(std::string_view utf8) {
    std::string out = "\"";
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        size_t length = 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            appendUnicodeEscape(out, c);
        } else if (const uint32_t cp = c1OrSeparatorAt(utf8, i, &length); cp != 0) {
            appendUnicodeEscape(out, cp);
            i += length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace velmora
