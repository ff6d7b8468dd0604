#pragma once
// Which clients get a staged release: a client is chosen by a stable hash of
// its address (the client's behind a trusted proxy, requestClientAddress;
// its bytes, so every spelling of one address is one client), the project's
// name and the release's number, so the same
// client always gets the same answer for all four keys, every instance
// behind a load balancer chooses the same clients, and raising the percent
// only adds clients (a client's bucket never moves). A new release number
// chooses anew. Pure functions, safe from any thread.
#include <cstdint>
#include <string_view>

#include "service/ip_address.h"

namespace velmora {

// The client's bucket for one release, 0..99.
uint32_t clientBucket(const IpAddress& client, std::string_view project, uint64_t release);

// True when a client in this bucket gets a release staged to `percent` %.
inline bool getsStagedRelease(const IpAddress& client, std::string_view project, uint64_t release, int percent) {
    return clientBucket(client, project, release) < static_cast<uint32_t>(percent);
}

}  // namespace velmora
