#pragma once
// TcpServer: the TCP connection engine. A process-wide table of 1000 server
// records (numbers 1..1000); a TcpServer object holds only a server number
// and every operation works on the record with that number. A running
// server has listener threads (accept, take a free slot, raise onAccept),
// I/O threads (receive into the slot's own buffer, raise onReceive, write
// queued output, raise onDrain, release ended connections and raise
// onClose), one sweep thread (finds idle connections and posts their
// time-out to their owners, which raise onTimeout; keeps the two counters)
// and one stall monitor.
//
// Connections. A connection is named by (slot, socket): the slot runs
// 1..connectionLimit and is reused once the connection is released. The
// socket is an engine handle, not a descriptor to use with system calls:
// the connection's serial, counted per server across runs (1..2^31-1), so
// a pair kept from an ended connection never names a later one, however
// often its slot was reused. Every per-connection operation that takes a
// socket checks the whole pair.
//
// One owner per connection. Everything that happens to a connection runs
// on its owner, one thing at a time, in order: onReceive, onDrain, the
// tasks posted to it (the continuation of a throttled or streamed answer,
// the requests held behind it, onTimeout), closing it, its release with
// onClose and the return of its slot to the pool. The owner is the thread
// that holds its Ownership (net/ownership.h): the listener from taking the
// slot until the socket is armed (onAccept), then an I/O thread serving
// its events; after they ended, stop (net/handover.h). A thread not the
// owner (a timer, the listener making room, the sweep, stop, a handler of
// another connection) never acts on the connection itself: it posts a
// task (post, closeConnection) carrying the full pair, which the owner
// runs, and which is dropped when that connection has ended. The only
// exception is send: any thread may send (below), and the bytes keep
// their order and stay whole.
//
// Who may do what:
//   owner          read, raise events, run tasks, close, release
//   any thread     send, sendShared, post, closeConnection (posted unless
//                  called on the owner), setConnectionPhase, the accessors
//   listener       take a free slot, raise onAccept, arm; choose a
//                  connection to make room and post its close
//   sweep          count, post a time-out task to an overdue connection
//   stop           post a close to every connection; release what is left
//                  once the I/O threads ended
//
// Sending never waits for the peer. Each connection has its own output
// queue. send writes what the socket takes at once when the queue is empty
// (the common case costs one write), copies the rest into the queue and
// has the epoll set watch the socket's writability; while the queue holds
// anything, later sends only append, so bytes keep their order and never
// interleave, whichever thread sends. The owner writes the queue on
// writability and, when it empties after a send had to queue, raises
// onDrain, so a sender of many pieces continues from onDrain instead of a
// thread waiting. Copied bytes are bounded per connection
// (OutputQueue::kCopiedBound); a send that would pass the bound fails and
// the connection is shut down. sendShared queues a reference to immutable
// shared bytes instead of a copy, outside the bound; sendFromFile queues
// a range of an open file, which the kernel reads when it is written.
// Every byte written counts as activity for the idle sweep; release frees
// the queue.
//
// Handlers that block. Events are served by the I/O threads inline; a
// handler that blocks (a lock, a disk) holds up its own connection only:
// the stall monitor, which watches only while some I/O thread serves,
// hands the events its thread took but had not served to the other I/O
// threads after a few milliseconds, and lends the stuck thread's
// concurrency-gate token to a parked thread until it finishes.
//
// Phases and slot pressure. The HTTP layer says where each connection
// stands (setConnectionPhase): Waiting between requests, ReadingRequest
// from the first byte of a request until it is whole, Responding from then
// until its answer is handed over. A request must arrive whole within the
// connection's time-out (the sweep closes a connection that stays
// ReadingRequest longer). When every slot is taken, each waiting client
// makes room at once by closing one connection: the one Waiting longest,
// else the one ReadingRequest longest; never a Responding one, one whose
// owner is serving it, one with output queued, or one whose request has
// arrived and waits to be read. A connection that only connected and sent
// nothing is Waiting since its accept: no grace keeps a silent peer in its
// slot. A client for which none can go waits until one can, or a slot
// comes free.
//
// A peer that ends its side (a half-close) while its answer is owed (output
// queued, or Responding) still reads: nothing more is read from it, and its
// owner releases it once the answer is out.
//
// Threads: start, stop, setEventPump, setDrainHandler and setDefaultTimeout
// are called by one controlling thread (the window's); stop and start
// called from a handler of their own server refuse (0) instead of waiting
// for the calling thread. Every other operation may be called by any
// thread, including from inside the event handlers. No engine lock is held
// while a handler or task runs.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/unique_fd.h"

namespace velmora {

inline constexpr int kServerTableSize = 1000;

// Event handlers. The last argument of each, eventTag, is the number given
// to start, handed back unchanged (the HTTP layer passes its own server
// number); it says nothing about which thread runs the handler.
// onAccept(slot, socket, 0, eventTag) on a listener thread before the
// socket is armed; onReceive(slot, socket, byteCount, userValue, eventTag)
// on the I/O thread that owns the connection; onClose(slot, socket,
// userValue, eventTag) on the thread that released the slot, before the
// slot goes back to the pool; onTimeout(slot, socket, userValue, eventTag)
// on the connection's owner, in a task the sweep posts, before an idle
// connection is closed.
using AcceptHandler = std::function<void(int slot, int socket, int value, int eventTag)>;
using ReceiveHandler = std::function<void(int slot, int socket, int byteCount, int userValue, int eventTag)>;
using CloseHandler = std::function<void(int slot, int socket, int userValue, int eventTag)>;
using TimeoutHandler = std::function<void(int slot, int socket, int userValue, int eventTag)>;
// Lets the window process its pending events between the phases of stop.
using EventPump = std::function<void()>;
// onDrain(slot, socket, userValue, eventTag) on the I/O thread that owns
// the slot, when its output queue became empty after a send had to queue.
using DrainHandler = std::function<void(int slot, int socket, int userValue, int eventTag)>;

// A task for a connection's owner: task(slot, socket) runs on the owner,
// with the pair it was posted for.
using ConnectionTask = std::function<void(int slot, int socket)>;

// Immutable bytes that several connections may send at once.
using SharedBytes = std::shared_ptr<const std::string>;
// An open regular file whose queued ranges are sent from it; closed with
// its last holder.
using SharedFile = std::shared_ptr<const UniqueFd>;

// Where a connection stands, as the layer above reports it.
enum class ConnectionPhase { Waiting, ReadingRequest, Responding };

// The pair that names one client connection.
struct ConnectionId {
    int slot = 0;
    int socket = -1;
};

// Settings of start after its defaults and clamps. clampStartSettings does
// not resolve the address; start does (empty or unresolvable: "0.0.0.0").
struct StartSettings {
    Text listenAddress;
    int port = 0;             // below 1: 80
    int acceptCount = 0;      // 100 or less: 100
    int listenerCount = 0;    // 10 or less: 10
    int ioThreadCount = 0;    // 10 or less: 10
    int connectionLimit = 0;  // 10 or less: 10; above 100000: 100000
    int eventTag = 0;         // below 0: 0
    int defaultTimeout = 0;   // 0 or less: 120 seconds
    int defenceValue = 0;     // 1 or less: 1
    int checkInterval = 0;    // 0 or less: 1000
};
StartSettings clampStartSettings(StartSettings requested);

// Receive buffer size of each slot for a connection limit: 81920 bytes up
// to 10000 slots, 8192 above.
int receiveBufferSizeFor(int connectionLimit);

// Engine set-up, once per process before any start (idempotent): builds
// the server table. A start before it fails.
bool setUpEngine();
bool engineIsSetUp();

// What the HTTP layer reads to choose a server number, under the record's
// server lock. stopTime is local wall-clock seconds (time_t), 0 when the
// record never stopped. Numbers outside 1..1000 read as not running, 0.
struct ServerStatus {
    int running = 0;
    std::time_t stopTime = 0;
};
ServerStatus serverStatus(int serverNumber);
// stopTime := now on a stopped record, under the record's server lock (the
// HTTP layer's release of a number after its stop). false, changing
// nothing, for a running record (only stop ends a run) or a number outside
// 1..1000.
bool markServerStopped(int serverNumber);

// The settings a record was last started with (as clamped and resolved),
// read under its server lock; all zero/empty for a number outside 1..1000.
StartSettings serverSettings(int serverNumber);

class TcpServer {
public:
    TcpServer() = default;
    explicit TcpServer(int serverNumber) : serverNumber_(serverNumber) {}
    // Copies name the same server record; the event pump and the drain
    // handler are copied too.
    TcpServer(const TcpServer&) = default;
    TcpServer& operator=(const TcpServer&) = default;

    int serverNumber() const { return serverNumber_; }
    void setServerNumber(int serverNumber) { serverNumber_ = serverNumber; }

    // Starts server `serverNumber` (stored in this object); stops the record
    // this object designated first. listenAddress receives the final dotted
    // address. Integer arguments are clamped as clampStartSettings says.
    // 1 when the server runs, 0 on any failure, also when called from a
    // handler of the server it would stop.
    int start(int serverNumber, AcceptHandler onAccept, CloseHandler onClose,
              ReceiveHandler onReceive, TimeoutHandler onTimeout, Text& listenAddress,
              int port = 0, int acceptCount = 0, int listenerCount = 0,
              int ioThreadCount = 0, int connectionLimit = 0, int eventTag = 0,
              int defaultTimeout = 0, int defenceValue = 0, int checkInterval = 0);

    // Staged stop; takes at least 1.1 s and calls the event pump between
    // phases. Every connection is closed by its owner (onClose raised), so
    // what the layer above holds for it is released. 1 when it stopped a
    // running server; 0 when none ran, or when called from a handler of
    // this server (it cannot wait for its own thread).
    int stop();
    // Unset by default.
    void setEventPump(EventPump pump) { eventPump_ = std::move(pump); }
    // Set before start (start hands it to the server's threads); unset by default.
    void setDrainHandler(DrainHandler onDrain) { drainHandler_ = std::move(onDrain); }

    // Never waits: writes what the socket takes now and queues the rest
    // (see the top of this file). 1 when the bytes were accepted (sent or
    // queued); 0 for empty data, a bad slot, a socket that is not the
    // slot's live connection, a connection that failed, or copied output
    // that would pass the bound (the connection is then shut down).
    int send(int slot, int socket, const Bytes& data);
    // The same for bytes[offset, offset + length): a queued remainder keeps
    // a reference to the bytes instead of a copy. 0 also for a range
    // outside the bytes.
    int sendShared(int slot, int socket, SharedBytes bytes, size_t offset, size_t length);
    // The same for `head` followed by the bytes [offset, offset + length)
    // of an open regular file: the kernel sends them from the file
    // (sendfile), and a queued remainder keeps a reference to the file. 0
    // also for a missing file or nothing to send, and for a file found
    // shorter than the range before anything was written (nothing is sent;
    // the caller may answer otherwise). A file found shorter later shuts
    // the connection down when the write gets to the missing bytes.
    int sendFromFile(int slot, int socket, const Bytes& head, SharedFile file, int64_t offset, size_t length);
    // Bytes accepted and not written yet; 0 for a bad slot.
    int64_t queuedOutput(int slot);
    // Records the connection's phase and when it was entered; a new
    // connection starts Waiting. 1, or 0 for a bad slot, a socket that is
    // not the slot's live connection, or a connection chosen to make room
    // (its close is on the way: a request it sent is not to be answered).
    int setConnectionPhase(int slot, int socket, ConnectionPhase phase);
    // The first `length` bytes of the slot's receive buffer; valid inside
    // onReceive for its byte count. Empty for slot < 1, length <= 0, a slot
    // without buffer, a length above the buffer size, or a socket that is
    // not the slot's connection.
    Bytes readReceived(int slot, int socket, int length);
    // The same bytes without a copy: a view into the slot's receive buffer,
    // valid only inside that onReceive handler (the next delivery of the
    // connection overwrites it). Empty where readReceived is.
    std::string_view receivedView(int slot, int socket, int length);
    // Closes the connection (slot, socket): its owner shuts the socket
    // down, releases the slot and raises onClose (posted when the caller
    // is not the owner; on the owner, once the running handler returns).
    // 1 when the pair names the live connection, else 0.
    int closeConnection(int slot, int socket);
    // Runs task(slot, socket) on the connection's owner (see the top of
    // this file). 1 when posted; 0, dropping the task, when the pair does
    // not name a live connection or the server is stopping. A task still
    // queued when its connection ends is dropped.
    int post(int slot, int socket, ConnectionTask task);

    // Accessors: 0 / empty for server number < 1 or slot < 1. Those of one
    // connection take the whole pair, since a slot alone may name a later
    // connection by now: the setters answer 0 and change nothing unless the
    // pair is the slot's live connection; the getters answer 0 unless it is
    // the connection that held the slot last (a released one answers from
    // its last state until the slot is taken again). Every field, userValue
    // included, starts fresh for each connection.
    int listeningSocket();  // 0 when not listening (before a start, after a stop)
    int64_t lastActivityTime(int slot, int socket);  // monotonic whole seconds
    int touch(int slot, int socket);                 // lastActivity := now; 1
    int setConnectionTimeout(int slot, int socket, int seconds);  // below 2 stores 1; 1
    int remainingTime(int slot, int socket);         // timeout - idle seconds, never below 0
    // The slot's connection, whichever it is: its pair comes out.
    void peerInfo(int slot, Text& address, int& port, int& socket);
    int setUserValue(int slot, int socket, int value);  // 1
    int getUserValue(int slot, int socket);
    int setDefaultTimeout(int seconds);     // below 1 stores 1; 1
    int idleSlotCount();
    int connectedSlotCount();

private:
    int serverNumber_ = 0;
    EventPump eventPump_;
    DrainHandler drainHandler_;
};

// Free forms taking the server number, used by the HTTP layer's handlers.
int send(int serverNumber, int slot, int socket, const Bytes& data);
int sendShared(int serverNumber, int slot, int socket, SharedBytes bytes, size_t offset, size_t length);
int sendFromFile(int serverNumber, int slot, int socket, const Bytes& head, SharedFile file, int64_t offset,
                 size_t length);
int64_t queuedOutput(int serverNumber, int slot);
int setConnectionPhase(int serverNumber, int slot, int socket, ConnectionPhase phase);
Bytes readReceived(int serverNumber, int slot, int socket, int length);
std::string_view receivedView(int serverNumber, int slot, int socket, int length);
void peerInfo(int serverNumber, int slot, Text& address, int& port, int& socket);
int setConnectionTimeout(int serverNumber, int slot, int socket, int seconds);
int closeConnection(int serverNumber, int slot, int socket);
int post(int serverNumber, int slot, int socket, ConnectionTask task);

}  // namespace velmora
