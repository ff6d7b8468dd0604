#include "app/listen_diagnosis.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

std::string diagnoseListenFailure(const std::string& address, int port) {
    if (port < 1 || port > 65535) return "port " + std::to_string(port) + " is not a TCP port";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return "listen address " + address + " is not an IPv4 address";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("cannot create a socket: ") + std::strerror(errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int err = errno;
    if (rc == 0) rc = listen(fd, 1), err = errno;
    close(fd);
    if (rc == 0) return {};
    std::string where = address + ":" + std::to_string(port);
    if (err == EADDRINUSE) return "port " + std::to_string(port) + " is already in use (" + where + ")";
    if (err == EADDRNOTAVAIL) return "address " + address + " is not an address of this machine";
    if (err == EACCES) return "no permission to listen on " + where;
    return "cannot listen on " + where + ": " + std::strerror(err);
}

bool boundAddress(int listeningSocket, std::string* address, int* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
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
