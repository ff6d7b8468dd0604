#include "service/client_address.h"

#include <optional>

#include "service/update_service.h"

namespace velmora {
namespace {

constexpr int32_t kGetHead = 1;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a header line named `name` (any letter case), without the
// blanks around it; nullopt for a line of another name.
std::optional<std::string_view> valueIfNamed(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
        if (lower(line[i]) != lower(name[i])) return std::nullopt;
    }
    return trimmed(line.substr(name.size() + 1));
}

// visit(value) for each header line named `name`, from the last line to the
// first (the request line is none), until it returns true. Walks the head
// in place: nothing is allocated.
template <class Visit>
void visitFromLast(std::string_view head, std::string_view name, Visit visit) {
    size_t end = head.size();
    while (end > 0) {
        const size_t crlf = head.rfind("\r\n", end - 1);
        if (crlf == std::string_view::npos) return;  // what is left is the request line
        const std::optional<std::string_view> value = valueIfNamed(head.substr(crlf + 2, end - crlf - 2), name);
        if (value && visit(*value)) return;
        end = crlf;
    }
}

enum class Told { Nothing, Garbled, Address };

// X-Forwarded-For, its lines read as one list from the right.
Told forwardedFor(std::string_view head, const ProxyList& proxies, IpAddress& client) {
    Told told = Told::Nothing;
    visitFromLast(head, "X-Forwarded-For", [&](std::string_view rest) {
        for (;;) {
            const size_t comma = rest.rfind(',');
            const std::optional<IpAddress> hop =
                parseIpAddress(trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1)));
            if (!hop) {
                told = Told::Garbled;
                return true;
            }
            // Every hop so far trusted: the leftmost one stands until an
            // untrusted one is found.
            client = *hop;
            told = Told::Address;
            if (!proxies.contains(*hop)) return true;
            if (comma == std::string_view::npos) return false;
            rest = rest.substr(0, comma);
        }
    });
    return told;
}

// One X-Real-IP line holding one address.
Told realIp(std::string_view head, IpAddress& client) {
    int lines = 0;
    std::optional<IpAddress> address;
    visitFromLast(head, "X-Real-IP", [&](std::string_view value) {
        address = parseIpAddress(value);
        return ++lines > 1;
    });
    if (lines == 0) return Told::Nothing;
    if (lines > 1 || !address) return Told::Garbled;
    client = *address;
    return Told::Address;
}

}  // namespace

ClientAddress clientAddressOf(std::string_view peer, std::string_view head, const ProxyList& proxies) {
    ClientAddress out;
    const std::optional<IpAddress> peerAddress = parseIpAddress(peer);
    if (!peerAddress) return out;
    out.address = *peerAddress;
    if (proxies.empty() || !proxies.contains(*peerAddress)) return out;
    IpAddress client;
    Told told = forwardedFor(head, proxies, client);
    if (told == Told::Nothing) told = realIp(head, client);
    if (told == Told::Address) {
        out.address = client;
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
