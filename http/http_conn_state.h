#pragma once
// HttpConnState: the HTTP layer's record of one connection slot. Request
// assembly fills it, the accessors and writers read and write it. A record is
// reused by every connection that later takes the same slot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/response_stream.h"
#include "http/packet_frame.h"
#include "net/lock.h"
#include "net/tcp_server.h"
#include "platform/text.h"

namespace velmora {

// How the next bytes of a connection are read.
enum class ConnMode : int32_t {
    New,              // the next bytes start a request, a packet stream or raw data
    Packet,           // framed packet protocol
    RawTcp,           // raw data for onRawData until the connection ends
    PostHeadPending,  // a POST head is incomplete; its bytes wait in postHeadBuffer
    PostBody,         // a POST body is still arriving
    GetHeadPending,   // a GET or HEAD head is incomplete; its bytes wait in postHeadBuffer
    BodyDiscard,      // the rest of a GET or HEAD body is still arriving; it is dropped
    Closing,          // the layer closed the connection; later bytes are dropped
};

// Tag text of a mode, as the system names it.
std::string_view connModeTag(ConnMode mode);

// What `pending` holds; anything else is discarded by a flush.
enum ResponseKind : int32_t {
    kNothingPending = 0,
    kNotFound = 1,
    kServerError = 2,
    kContinue = 3,
    kRaw = 4,
    kOk = 5,
    kFound = 6,
    kNotModified = 8,
    kSeeOther = 9,
    kTemporaryRedirect = 10,
    kMovedPermanently = 11,
};

// One cookie for a Set-Cookie line.
struct CookieSpec {
    Text nameValue;               // "name=value"; an empty one writes no line
    int32_t lifetimeMinutes = 0;  // 0 or negative: no expires attribute
    Text path;                    // empty: "/"
};

// Every field below `lock` is guarded by `lock`. The lock is recursive:
// accessors called from a callback on the thread that holds it proceed.
struct HttpConnState {
    HttpConnState() = default;
    HttpConnState(const HttpConnState&) = delete;
    HttpConnState& operator=(const HttpConnState&) = delete;

    // Accepted connection: peer, socket and the request state of the slot's
    // previous connection are replaced.
    void resetForAccept(std::string_view address, int32_t port, int32_t sock);
    // Ended connection: nothing of it may reach the next connection of the slot.
    void resetForClose();

    mutable LazyLock lock;
    // Held for the whole of each packet send on the connection, so its
    // frames never interleave; taken before `lock`, never inside it.
    std::mutex packetSendLock;

    int32_t connValue = 0;
    Text peerAddress;
    int32_t peerPort = 0;
    int32_t socket = 0;
    Bytes rawData;
    Text getHead;
    Text postHead;
    ConnMode mode = ConnMode::New;
    int32_t headRequest = 0;
    Bytes postHeadBuffer;  // also holds an incomplete GET or HEAD head
    Bytes postPart;
    int32_t contentLength = 0;
    int32_t receivedLength = 0;
    int64_t discardLeft = 0;  // body bytes of a GET or HEAD still to drop (BodyDiscard)
    int32_t spareCounter = 0;
    Bytes packetBuffer;                 // an unfinished frame, appended to as it arrives
    std::vector<ItemSpan> packetItems;  // the items of the last array packet, within packetPayload
    Bytes packetPayload;
    int32_t hasPacketId = 0;
    int32_t packetId = 0;
    int32_t nesting = 0;
    int32_t getBurst = 0;
    int64_t getStamp = 0;  // seconds of the clock
    int32_t postBurst = 0;
    int64_t postStamp = 0;
    Bytes pending;
    SharedBytes pendingBody;  // a shared body sent after `pending`; none when the body is in `pending`
    int32_t pendingKind = kNothingPending;
    // The response that is still leaving in pieces; while it is, later
    // bytes of the connection wait in heldInput and are processed, in
    // order, once it is out.
    std::unique_ptr<ResponseStream> stream;
    Bytes heldInput;
    bool workingHeld = false;  // the owner is processing heldInput (from a drain or a throttle wake-up)
    bool closeAfterResponse = false;  // the client asked to end the connection after this answer
    ConnectionPhase phase = ConnectionPhase::Waiting;  // as last told to the engine
    // Packet frames being sent (sendPacket, sendPacketArray, from any
    // thread): the connection is Responding meanwhile, not idle.
    int32_t packetSends = 0;
    // The application's note of the answer being made (a public file's
    // name), told with its outcome; and whether that answer is a POST's.
    Text answerNote;
    bool answeringPost = false;
    Text repeatKeyA;
    int32_t repeatCountA = 0;
    Text repeatKeyB;
    int32_t repeatCountB = 0;
};

}  // namespace velmora
