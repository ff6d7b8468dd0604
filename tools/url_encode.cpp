/*
 * Percent-encodes text byte by byte, optionally after converting it from GBK to UTF-8, so that it
 * can go into a URL.
 */
#include "tools/url_encode.h"

#include "platform/text_codec.h"

namespace velmora {

Text urlEncode(std::string_view text, bool keepUnreserved, bool asUtf8) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // The converted copy is held here so that the view below stays valid for the whole loop.
    const std::string utf8 = asUtf8 ? gbkToUtf8(text) : std::string();
    const std::string_view bytes = asUtf8 ? std::string_view(utf8) : text;
    Text out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        bool keep = keepUnreserved && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                       (c >= '0' && c <= '9') || c == '-' || c == '.');
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one: byte 0xC4 becomes "%C4".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace velmora
