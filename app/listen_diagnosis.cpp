/*
 * Finds out why a listener failed by making a throwaway IPv4 socket and trying bind and listen on
 * the same address and port. The errno it gets is mapped to a Problem, and describeListenProbe
 * turns that into a terminal message; diagnoseListenFailure chains the two. boundAddress reads
 * back the address and port a listening socket really holds.
 */
#include "app/listen_diagnosis.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

// EACCES and EPERM both become NoPermission; 0 means the trial succeeded.
ListenProbe::Problem listenProblemOf(int error) {
    switch (error) {
        case 0:
            return ListenProbe::Problem::None;
        case EADDRINUSE:
            return ListenProbe::Problem::InUse;
        case EADDRNOTAVAIL:
            return ListenProbe::Problem::NotAvailable;
        case EACCES:
        case EPERM:
            return ListenProbe::Problem::NoPermission;
        default:
            return ListenProbe::Problem::Other;
    }
}

ListenProbe probeListen(const std::string& address, int port) {
    ListenProbe probe;
    // Checked before any socket is made, so a bad port gives BadPort with error 0.
    if (port < 1 || port > 65535) {
        probe.problem = ListenProbe::Problem::BadPort;
        return probe;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton with AF_INET accepts only dotted IPv4, so a hostname or an IPv6 text gives
    // BadAddress.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        probe.problem = ListenProbe::Problem::BadAddress;
        return probe;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        probe.error = errno;
        probe.problem = ListenProbe::Problem::Other;
        return probe;
    }
    int one = 1;
    // SO_REUSEADDR lets bind succeed past old connections left in TIME_WAIT, so InUse points to a
    // live listener.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // errno is saved right after bind and again after listen, before close can overwrite it.
    int err = errno;
    if (rc == 0) rc = listen(fd, 1), err = errno;
    // Closed on every path once the socket exists: the probe only tests the port and holds
    // nothing.
    close(fd);
    if (rc == 0) return probe;
    probe.error = err;
    probe.problem = listenProblemOf(err);
    return probe;
}

std::string describeListenProbe(const ListenProbe& probe, const std::string& address, int port) {
    const std::string where = address + ":" + std::to_string(port);
    switch (probe.problem) {
        case ListenProbe::Problem::None:
            return {};
        case ListenProbe::Problem::BadPort:
            return "port " + std::to_string(port) + " is not a TCP port";
        case ListenProbe::Problem::BadAddress:
            return "listen address " + address + " is not an IPv4 address";
        case ListenProbe::Problem::InUse:
            return "port " + std::to_string(port) + " is already in use (" + where + ")";
        case ListenProbe::Problem::NotAvailable:
            return "address " + address + " is not an address of this machine";
        case ListenProbe::Problem::NoPermission:
            return "no permission to listen on " + where;
        case ListenProbe::Problem::Other:
            break;
    }
    // Other, and any unlisted value, ends here with the saved errno as text.
    return "cannot listen on " + where + ": " + std::strerror(probe.error);
}

std::string diagnoseListenFailure(const std::string& address, int port) {
    return describeListenProbe(probeListen(address, port), address, port);
}

bool boundAddress(int listeningSocket, std::string* address, int* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // False for a negative descriptor, a failing getsockname, or a socket that is not IPv4.
    if (listeningSocket < 0 || getsockname(listeningSocket, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *address = text;
    *port = ntohs(sa.sin_port);
    return true;
}

}  // namespace velmora
