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
        case ConnMode::Closing: return "";
    }
    return "";
}

void HttpConnState::resetForAccept(std::string_view address, int32_t port, int32_t sock) {
    peerAddress.assign(address);
    peerPort = port;
    socket = sock;
    connValue = 0;  // a value of the slot's previous connection is not this one's
    resetForClose();
}

void HttpConnState::resetForClose() {
    getHead.clear();
    postHead.clear();
    rawData.clear();
    postPart.clear();
    postHeadBuffer.clear();
    mode = ConnMode::New;
    repeatCountB = 0;
    // A response or packet state left by one connection must not reach the
    // next connection of the slot.
    headRequest = 0;
    nesting = 0;
    contentLength = 0;
    receivedLength = 0;
    pending.clear();
    pendingKind = kNothingPending;
    packetBuffer.clear();
    packetPayload.clear();
    packetArray.clear();
    hasPacketId = 0;
    packetId = 0;
}

}  // namespace velmora
