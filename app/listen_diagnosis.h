#pragma once
// Why a listening socket cannot be opened: the engine reports only that its
// start failed, so the headless mode probes the address itself to tell the
// person at the terminal what to change.
#include <string>

#include "platform/text.h"

namespace velmora {

// Tries to bind a TCP socket to address:port (dotted IPv4) and explains the
// failure in UTF-8 ("port 8080 is already in use", ...); empty when the bind
// works, i.e. the cause lies elsewhere.
std::string diagnoseListenFailure(const std::string& address, int port);

// The dotted address and port a listening socket is bound to; false when
// the descriptor names no bound IPv4 socket.
bool boundAddress(int listeningSocket, std::string* address, int* port);

}  // namespace velmora
