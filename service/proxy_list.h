#pragma once
// The proxies whose word on the client's address is taken: addresses or
// networks given as ADDRESS[/BITS] (--trusted-proxy, the window's
// "信任代理" box). Parsed once before a start; asking whether an address is
// one of them reads only the list.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ip_address.h"

namespace velmora {

// One address, or a network when `bits` is below the address's width.
struct ProxyRange {
    IpAddress network;  // bits beyond `bits` are zero
    int bits = 32;

    bool contains(const IpAddress& address) const;
};

// "ADDRESS" or "ADDRESS/BITS" (BITS in decimal: 0..32 for IPv4, 0..128 for
// IPv6; bits of the address beyond them are ignored, so 10.1.2.3/8 is
// 10.0.0.0/8). nullopt with the reason in `why` for anything else, host
// names included: the list is compared with numeric peers only.
std::optional<ProxyRange> parseProxyRange(std::string_view text, std::string* why);

class ProxyList {
public:
    ProxyList() = default;
    explicit ProxyList(std::vector<ProxyRange> ranges) : ranges_(std::move(ranges)) {}

    // Entries separated by blanks or commas, as the window's box holds
    // them ("127.0.0.1, 10.0.0.0/8 ::1"); empty text: no proxy. nullopt
    // when one entry is not an ADDRESS[/BITS]: `why` says so, `badEntry`
    // (when given) receives the entry.
    static std::optional<ProxyList> parse(std::string_view text, std::string* why,
                                          std::string* badEntry = nullptr);

    void add(const ProxyRange& range) { ranges_.push_back(range); }
    bool empty() const { return ranges_.empty(); }
    bool contains(const IpAddress& address) const;
    const std::vector<ProxyRange>& ranges() const { return ranges_; }

private:
    std::vector<ProxyRange> ranges_;
};

}  // namespace velmora
