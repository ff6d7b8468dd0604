#pragma once
// Helpers for the engine tests: a running server on 127.0.0.1 with
// recorded events, and blocking loopback clients with bounded waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/tcp_server.h"
#include "platform/unique_fd.h"

namespace velmora::testing {

enum class EventKind { Accept, Receive, Close, Timeout, Drain };

struct Event {
    EventKind kind;
    int slot = 0;
    int socket = -1;
    int value = 0;      // accept: the 0 argument; receive: byte count; close/timeout/drain: userValue
    int userValue = 0;  // receive only
    int eventTag = 0;
    std::string bytes;  // receive: what readReceived gave inside the handler
};

// Thread-safe record of the engine's events.
class EventLog {
public:
    void add(Event e);
    std::vector<Event> snapshot() const;
    std::vector<Event> of(EventKind kind) const;
    // Waits (bounded) until at least n events of the kind were recorded.
    bool waitFor(EventKind kind, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;  // guarded by mutex_
};

// A free loopback port for a server (pickFreePort: below the range that
// clients' connections take their ports from).
int freePort();

// A blocking client connected to 127.0.0.1:port; invalid on failure.
// receiveBuffer > 0 sets a small receive buffer before connecting, so that
// a client that reads slowly soon leaves the server's output queued.
UniqueFd connectClient(int port, int receiveBuffer = 0);
// Connects an already made socket (see connectClient); false on failure.
bool connectSocket(int fd, int port);
// Sends pieces of `pieceSize` bytes (filled by `fill`, given the piece's
// number) until the connection's output had to queue, at most 32 pieces;
// the bytes sent, empty when a send failed or nothing queued.
Bytes sendUntilQueued(TcpServer& server, int slot, int socket, size_t pieceSize = 512 * 1024,
                      const std::function<Bytes(size_t size, int number)>& fill = {});
// The client's local port.
int clientPort(int fd);
// Writes all bytes (blocking).
bool writeAll(int fd, const std::string& data);
// Reads exactly n bytes within the limit; fewer on EOF, error or time-out.
std::string readExactly(int fd, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when the peer closed the connection (EOF or reset) within the limit.
bool waitForEof(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when data or EOF is readable within the limit (peeks only).
bool readableWithin(int fd, std::chrono::milliseconds limit);
// Closes with a reset (linger 0).
void resetClose(UniqueFd& fd);
// A temporary file holding `bytes`, open for reading. Unlinked at once
// unless `path` is given, which then gets its name.
SharedFile fileHolding(const Bytes& bytes, std::string* path = nullptr);

// A started engine server; stops it on destruction. Handlers record into
// `log`.
class RunningServer {
public:
    struct Options {
        int serverNumber = 1;
        int connectionLimit = 10;
        int defaultTimeout = 0;
        int eventTag = 77;
        int ioThreadCount = 0;
        int checkInterval = 0;
        bool recordBytes = true;  // false: only the first byte of each receive (floods)
        // Run on the engine's thread after the event was recorded.
        std::function<void(TcpServer&, int slot, int socket, int bytes)> onReceiveExtra;
        std::function<void(TcpServer&, int slot, int socket)> onTimeoutExtra;
        std::function<void(TcpServer&, int slot, int socket)> onDrainExtra;
    };
    explicit RunningServer(Options options);
    RunningServer() : RunningServer(Options{}) {}
    ~RunningServer();

    bool started() const { return started_; }
    int port() const { return port_; }
    TcpServer& server() { return server_; }
    EventLog& log() { return log_; }

private:
    TcpServer server_;
    EventLog log_;
    int port_ = 0;
    bool started_ = false;
};

}  // namespace velmora::testing
