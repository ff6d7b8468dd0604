#include "service/client_address.h"

#include <optional>
#include <vector>

#include "http/request_head.h"
#include "service/update_service.h"

namespace velmora {
namespace {

constexpr int32_t kGetHead = 1;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The client named by X-Forwarded-For; nullopt for a malformed item met
// before it.
std::optional<IpAddress> forwardedFor(const std::vector<std::string_view>& lines, const ProxyList& proxies) {
    std::optional<IpAddress> leftmost;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view rest = *line;
        for (;;) {
            const size_t comma = rest.rfind(',');
            const std::string_view item =
                trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            const std::optional<IpAddress> hop = parseIpAddress(item);
            if (!hop) return std::nullopt;
            if (!proxies.contains(*hop)) return hop;
            leftmost = hop;
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    return leftmost;
}

}  // namespace

ClientAddress clientAddressOf(std::string_view peer, std::string_view head, const ProxyList& proxies) {
    ClientAddress out;
    const std::optional<IpAddress> peerAddress = parseIpAddress(peer);
    if (!peerAddress) return out;
    out.address = *peerAddress;
    if (proxies.empty() || !proxies.contains(*peerAddress)) return out;
    std::optional<IpAddress> told;
    const std::vector<std::string_view> chain = headerValues(head, "X-Forwarded-For");
    if (!chain.empty()) {
        told = forwardedFor(chain, proxies);
    } else if (const std::vector<std::string_view> real = headerValues(head, "X-Real-IP"); real.size() == 1) {
        told = parseIpAddress(trimmed(real.front()));
    }
    if (told) {
        out.address = *told;
        out.forwarded = true;
    }
    return out;
}

ClientAddress requestClientAddress(UpdateService& service, int32_t slot) {
    // Fits the string's own buffer (IPv4 text is at most 15 bytes): no allocation.
    Text peer;
    service.httpServer.GetPeer(slot, peer);
    const ProxyList& proxies = service.trustedProxies;
    if (proxies.empty()) return clientAddressOf(peer, {}, proxies);
    const std::optional<IpAddress> peerAddress = parseIpAddress(peer);
    if (!peerAddress || !proxies.contains(*peerAddress)) return clientAddressOf(peer, {}, ProxyList());
    return clientAddressOf(peer, service.httpServer.GetRequestHead(slot, kGetHead), proxies);
}

}  // namespace velmora
