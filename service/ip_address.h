#pragma once
// A numeric IPv4 or IPv6 address, read from and written as text without
// allocating: the client address of a request is worked out per request.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora {

struct IpAddress {
    bool v4 = true;
    // IPv4: the first 4 bytes; IPv6: all 16. Network byte order; the rest zero.
    std::array<uint8_t, 16> bytes{};

    // The address's own bytes (4 or 16); the same address, however it was
    // written, always gives the same bytes.
    std::span<const uint8_t> octets() const { return {bytes.data(), v4 ? 4u : 16u}; }
    bool operator==(const IpAddress&) const = default;
};

// Dotted IPv4 ("192.0.2.7", no leading zeros) or IPv6 ("2001:db8::7"),
// nothing around it: no port, no brackets, no zone, no blanks. An IPv6
// form of an IPv4 address (::ffff:192.0.2.7) is that IPv4 address, as a
// dual-stack socket reports an IPv4 peer. nullopt for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The address as text, in the usual short form (inet_ntop's).
struct IpAddressText {
    char chars[46] = {};  // INET6_ADDRSTRLEN
    uint8_t size = 0;
    std::string_view view() const { return {chars, size}; }
};
IpAddressText formatIpAddress(const IpAddress& address);

}  // namespace velmora
