#pragma once
// IPv4 TCP socket calls as free functions. Each result carries the byte
// count and a failure code from platform/socket_errors.h (0 = success).
#include <cstddef>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace velmora {

struct SocketResult {
    long bytes = 0;   // bytes moved (0 with failure 0 on receive: the peer closed)
    int failure = 0;  // failure code; kIoPending when nothing can move now
};

// A blocking listening socket bound to address:port (dotted IPv4) with the
// largest backlog, address reuse and linger on (5 s). Invalid on failure;
// `failureOut` (if given) receives the code.
UniqueFd createListeningSocket(const Text& address, int port, int* failureOut = nullptr);

// The bound port of a socket (for listeners bound to port 0), 0 on failure.
int localPort(int fd);

struct AcceptedSocket {
    UniqueFd socket;  // non-blocking, close-on-exec
    Text peerAddress; // dotted
    int peerPort = 0; // host byte order
    int failure = 0;
};
// Waits for the next connection on a blocking listening socket. The
// accepted socket has linger off, whatever the listener has.
AcceptedSocket acceptConnection(int listenFd);

// One receive into buf on a non-blocking socket.
SocketResult receiveSome(int fd, char* buf, size_t capacity);

// Writes what the socket takes now without waiting: bytes = what went
// out; failure kIoPending when the socket took less than everything, any
// other failure when the connection is gone. Never raises SIGPIPE.
SocketResult sendSome(int fd, const char* data, size_t length);

// Writes every byte; on EAGAIN waits for writability (poll) and goes on.
// bytes = what was written; failure != 0 when not everything went out.
// Never raises SIGPIPE. Blocks: for clients and tests, never the engine.
SocketResult sendAll(int fd, const char* data, size_t length);

// Bytes written into the socket that the peer has not acknowledged yet
// (SIOCOUTQ); -1 on failure.
int unsentBytes(int fd);

// shutdown(SHUT_RDWR): wakes every operation pending on the socket.
void shutdownSocket(int fd);

// A dotted IPv4 address stays as it is; a host name is resolved to its
// first IPv4 address; empty when nothing resolves.
Text resolveIPv4(const Text& hostOrAddress);

// Number of open descriptors of this process (from /proc/self/fd).
int openDescriptorCount();

}  // namespace velmora
