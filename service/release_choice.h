#pragma once
// Which clients get a staged release: a client is chosen by a stable hash of
// its address, the project's name and the release's number, so the same
// client always gets the same answer for all four keys, every instance
// behind a load balancer chooses the same clients, and raising the percent
// only adds clients (a client's bucket never moves). A new release number
// chooses anew. Pure functions, safe from any thread.
#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace velmora {

class HttpServer;

// The client's bucket for one release, 0..99.
uint32_t clientBucket(std::string_view clientAddress, std::string_view project, uint64_t release);

// True when a client in this bucket gets a release staged to `percent` %.
inline bool getsStagedRelease(std::string_view clientAddress, std::string_view project, uint64_t release,
                              int percent) {
    return clientBucket(clientAddress, project, release) < static_cast<uint32_t>(percent);
}

// The address the choice uses for a connection: the address of the peer
// that the engine accepted (text, e.g. "192.0.2.7").
Text choiceAddressOf(HttpServer& http, int32_t slot, int32_t socket);

}  // namespace velmora
