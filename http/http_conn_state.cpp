#include "http/http_conn_state.h"

namespace velmora {

std::string_view connModeTag(ConnMode mode) {
    switch (mode) {
        case ConnMode::New: return "";
        case ConnMode::Packet: return "VRPT";
        case ConnMode::RawTcp: return "TCP";
        case ConnMode::PostHeadPending: return "POST\xBB\xBA\xB4\xE6";   // POST缓存
        case ConnMode::PostBody: return "POST\xBD\xD3\xCA\xD5";          // POST接收
        case ConnMode::GetHeadPending: return "GET\xBB\xBA\xB4\xE6";     // GET缓存
        case ConnMode::BodyDiscard: return "";
        case ConnMode::Closing: return "";
    }
    return "";
}

void HttpConnState::resetForAccept(std::string_view address, int32_t port, int32_t sock) {
    peerAddress.assign(address);
    peerPort = port;
    socket = sock;
    connValue = 0;  // a value of the slot's previous connection is not this one's
    phase = ConnectionPhase::Waiting;  // the engine starts every connection so
    resetForClose();
}

namespace {

// Empties a buffer and gives its memory back.
void release(Bytes& bytes) { Bytes().swap(bytes); }

}  // namespace

void HttpConnState::resetForClose() {
    getHead.clear();
    postHead.clear();
    release(rawData);
    release(postPart);
    release(postHeadBuffer);
    mode = ConnMode::New;
    repeatCountB = 0;
    // A response or packet state left by one connection must not reach the
    // next connection of the slot.
    headRequest = 0;
    nesting = 0;
    contentLength = 0;
    receivedLength = 0;
    discardLeft = 0;
    release(pending);
    pendingBody.reset();
    pendingKind = kNothingPending;
    stream.reset();
    answerNote.clear();
    answeringPost = false;
    release(heldInput);
    workingHeld = false;
    closeAfterResponse = false;
    release(packetBuffer);
    release(packetPayload);
    std::vector<ItemSpan>().swap(packetItems);
    hasPacketId = 0;
    packetId = 0;
    packetSends = 0;
}

}  // namespace velmora
