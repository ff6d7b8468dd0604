#pragma once
// The address of the client a request speaks for. Behind a proxy every
// peer is the proxy; a proxy that the publisher trusts (ProxyList) tells
// the client's address in a header, and only such a proxy is believed:
//
// - X-Forwarded-For (every line of it, read as one comma-separated list,
//   left to right the hops so far): from the right, the first address that
//   is not a trusted proxy is the client; each proxy appends the address it
//   was reached from, so whatever a client wrote itself stays further left
//   and is never reached. When every address is a trusted proxy, the
//   leftmost one is the client.
// - Without X-Forwarded-For, one X-Real-IP line holding one address.
// - From any other peer these headers mean nothing; a value that is not a
//   plain address (a port, "unknown", an empty item, two X-Real-IP lines)
//   before the client is found leaves the peer's address: a garbled header
//   is never guessed at.
#include <cstdint>
#include <string_view>

#include "service/ip_address.h"
#include "service/proxy_list.h"

namespace velmora {

class UpdateService;

struct ClientAddress {
    IpAddress address;       // the client's; 0.0.0.0 when the peer's own text is no address
    bool forwarded = false;  // told by a trusted proxy, not the peer itself
};

// The client behind a request that came from `peer` (numeric text, as the
// engine reports it) with the head `head` (request line and header lines).
// Without proxies, or from an untrusted peer, the head is not looked at.
ClientAddress clientAddressOf(std::string_view peer, std::string_view head, const ProxyList& proxies);

// The client address of the GET or HEAD request being answered on `slot`:
// call it from onGetRequest (any request callback of a GET or HEAD), as
// often as needed. The same address the access log writes for the request.
//
// Cheap on the query path: without trusted proxies it reads the peer's
// address (no allocation, one lock of the connection) and parses it; only
// when the peer is a trusted proxy is the request's head copied and its
// forwarding headers read (client_address_bench prints the costs). The result
// is a value: octets() of its address are the same for every spelling of
// one address, so a choice made from them is the same on every instance.
ClientAddress requestClientAddress(UpdateService& service, int32_t slot);

}  // namespace velmora
