#pragma once
// The machine's public IP address, read from a what-is-my-IP page: the page
// names, in an iframe, a second page that states the address and the place.
#include <chrono>

#include "platform/text.h"
#include "tools/http_client.h"

namespace velmora {

struct PublicIp {
    Text ip;     // empty when it could not be found
    Text place;  // the place the second page names; shown nowhere
};

// Two page fetches, each bounded by `timeout` and cut short by `*cancel`
// (see HttpClient). Blocks; call it off the window's thread. `pageUrl` is
// the what-is-my-IP page.
PublicIp lookupPublicIp(const Text& pageUrl,
                        std::chrono::milliseconds timeout = HttpClient::defaultTimeout,
                        const std::atomic<bool>* cancel = nullptr);

}  // namespace velmora
