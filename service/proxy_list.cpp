/*
 * Turns trusted-proxy entries of the form ADDRESS[/BITS] into ranges whose host bits are zeroed,
 * and answers whether an address falls inside any of them. ProxyList::parse cuts the text into
 * entries and hands each one to parseProxyRange, stopping at the first entry that fails. Because
 * every range's network is stored already masked, contains only has to compare the leading bits of
 * the address with the stored network.
 */
#include "service/proxy_list.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

// Keeps the first `bits` bits of the address's bytes.
IpAddress masked(IpAddress a, int bits) {
    for (int i = 0; i < 16; ++i) {
        const int keep = std::clamp(bits - i * 8, 0, 8);
        // For bits = 20, bytes 0 and 1 keep 8 bits (0xFF00 >> 8 = 0xFF), byte 2 keeps 4 (0xFF00 >>
        // 4 = 0x0FF0, truncated to 0xF0), and every later byte keeps 0 (0xFF00 truncates to 0x00).
        a.bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
    }
    return a;
}

}  // namespace

bool ProxyRange::contains(const IpAddress& address) const {
    // An IPv4 peer never matches an IPv6 network; parseIpAddress has already turned ::ffff: forms
    // into IPv4.
    if (address.v4 != network.v4) return false;
    const int whole = bits / 8;
    // With /0, whole is 0 and memcmp compares nothing, so every address of the family matches.
    if (std::memcmp(address.bytes.data(), network.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    // At full width (/32 or /128), rest is 0, so bytes[whole] is never read past the address.
    return rest == 0 || ((address.bytes[whole] ^ network.bytes[whole]) & (0xFF00u >> rest) & 0xFFu) == 0;
}

std::optional<ProxyRange> parseProxyRange(std::string_view text, std::string* why) {
    const size_t slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    const std::optional<IpAddress> address = parseIpAddress(addressText);
    if (!address) {
        *why = "\"" + std::string(text) + "\" is not an IPv4 or IPv6 address (a name is not taken), "
               "optionally followed by /BITS";
        return std::nullopt;
    }
    const int width = address->v4 ? 32 : 128;
    int bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // At most three digits, so bits cannot overflow. An empty "/" suffix is refused.
        bool ok = !digits.empty() && digits.size() <= 3;
        bits = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') ok = false;
            bits = bits * 10 + (c - '0');
        }
        if (!ok || bits > width) {
            *why = "\"" + std::string(text) + "\": the network's bits after \"/\" are 0 to " +
                   std::to_string(width) + " for an " + (address->v4 ? "IPv4" : "IPv6") + " address";
            return std::nullopt;
        }
    }
    return ProxyRange{masked(*address, bits), bits};
}

std::optional<ProxyList> ProxyList::parse(std::string_view text, std::string* why, std::string* badEntry) {
    std::vector<ProxyRange> ranges;
    // Runs of separators are skipped, so empty or blank text gives an empty list.
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; };
    size_t i = 0;
    while (i < text.size()) {
        if (separator(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !separator(text[end])) ++end;
        const std::string_view entry = text.substr(i, end - i);
        std::optional<ProxyRange> range = parseProxyRange(entry, why);
        if (!range) {
            // `why` has already been filled in by parseProxyRange.
            if (badEntry) badEntry->assign(entry);
            return std::nullopt;
        }
        ranges.push_back(*range);
        i = end;
    }
    return ProxyList(std::move(ranges));
}

bool ProxyList::contains(const IpAddress& address) const {
    for (const ProxyRange& r : ranges_) {
        if (r.contains(address)) return true;
    }
    return false;
}

}  // namespace velmora
