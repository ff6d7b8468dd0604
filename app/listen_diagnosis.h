#pragma once
// Why a listening socket cannot be opened: the engine reports only that its
// start failed, so the front ends probe the address themselves to tell the
// publisher what to change.
#include <string>

#include "platform/text.h"

namespace velmora {

// What a trial bind and listen on address:port found.
struct ListenProbe {
    enum class Problem {
        None,          // the bind works: the cause lies elsewhere
        BadPort,       // outside 1..65535
        BadAddress,    // not a dotted IPv4 address
        InUse,         // EADDRINUSE
        NotAvailable,  // EADDRNOTAVAIL: no address of this machine
        NoPermission,  // EACCES: a port below 1024 without the right to it
        Other,         // any other errno (see `error`)
    };
    Problem problem = Problem::None;
    int error = 0;  // errno of the failing call, for Other
};

// Tries to bind a TCP socket to address:port (dotted IPv4).
ListenProbe probeListen(const std::string& address, int port);
// The probe's errno as a problem (EADDRINUSE -> InUse, ...).
ListenProbe::Problem listenProblemOf(int error);

// The failure in UTF-8 for the terminal ("port 8080 is already in use", ...);
// empty when the bind works, i.e. the cause lies elsewhere.
std::string diagnoseListenFailure(const std::string& address, int port);
std::string describeListenProbe(const ListenProbe& probe, const std::string& address, int port);

// The dotted address and port a listening socket is bound to; false when
// the descriptor names no bound IPv4 socket.
bool boundAddress(int listeningSocket, std::string* address, int* port);

}  // namespace velmora
