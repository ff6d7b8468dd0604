#include "service/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velmora {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // inet_pton wants a terminated string; the longest address text fits here.
    char buf[sizeof(IpAddressText::chars)];
    // A NUL inside would end the text early: "192.0.2.7\0junk" is no address.
    if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress a;
    if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
    if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.bytes.begin())) {
        std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
        std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
        return a;
    }
    a.v4 = false;
    return a;
}

IpAddressText formatIpAddress(const IpAddress& address) {
    IpAddressText t;
    if (inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), t.chars, sizeof t.chars)) {
        t.size = static_cast<uint8_t>(std::strlen(t.chars));
    }
    return t;
}

}  // namespace velmora
