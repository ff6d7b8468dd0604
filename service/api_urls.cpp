/*
 * Builds the URL a client uses for a project's API: the stored GBK name is converted to UTF-8 and
 * percent-encoded byte by byte, with upper-case hex.
 */
#include "service/api_urls.h"

#include "platform/text_codec.h"

namespace velmora {

std::string percentEncode(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Reserves the worst case of three characters per byte.
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high nibble and then the low nibble: a space (0x20) becomes "%20", and byte 0xE6
            // becomes "%E6".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string projectApiBase(const std::string& host, int port, std::string_view gbkName) {
    return "http://" + host + ":" + std::to_string(port) + "/gx/" + percentEncode(gbkToUtf8(gbkName)) + "/";
}

}  // namespace velmora
