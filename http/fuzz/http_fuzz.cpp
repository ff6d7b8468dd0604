// Fuzz target: arbitrary bytes, cut into deliveries at arbitrary points,
// through request assembly and the packet handling of one connection. The
// callbacks read and write through the server object as an application
// would. No sockets: the transport only counts.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/connection_events.h"
#include "http/http_server.h"

namespace {

using namespace velmora;

// Stands in for the transport: each send only adds to `bytes` and always reports success, and each
// close only counts, so nothing reaches a socket.
struct CountingIo : ConnectionIo {
    bool send(int32_t, int32_t, const Bytes& data) override {
        bytes += data.size();
        return true;
    }
    void closeConnection(int32_t, int32_t) override { ++closes; }
    size_t bytes = 0;
    size_t closes = 0;
};

// Slot 2 lies within the four connection records that prepareConnections(4) sets up below.
constexpr int32_t kSlot = 2;
constexpr int32_t kSocket = 9;

// Built once per process (see the static in LLVMFuzzerTestOneInput), so one record and one slot
// serve every input in turn.
struct Harness {
    Harness() {
        server.setServerNumber(1);
        rec = server.record();
        // Calls each accessor so that its parsing runs on the fuzzed head. The parity of the path
        // length picks the writer, so SendOk and SendNotFound both get used: "/ab" (3 bytes) goes
        // to SendOk, "/a" (2) to SendNotFound.
        auto onGet = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            const Text path = server.GetPath(slot, socket, 1);
            server.GetHost(slot, 1);
            server.GetCookie(slot, 1);
            server.GetIfNoneMatch(slot, 1);
            server.GetUserAgent(slot, 1);
            server.GetHeader(slot, "X", 1);
            if (path.size() % 2) {
                server.SendOk(slot, socket, path, path, 1, path);
            } else {
                server.SendNotFound(slot, socket, path);
            }
        };
        rec->onConnect = [](int32_t, int32_t, int32_t, int32_t) {};
        rec->onDisconnect = [](int32_t, int32_t, int32_t, int32_t) {};
        rec->onGetRequest = onGet;
        rec->onRangeGet = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            server.GetRange(slot, socket);
            server.SendRaw(slot, socket, "r");
        };
        rec->onRawData = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            Bytes raw;
            server.GetRawData(slot, socket, raw);
        };
        rec->onPostData = [this](int32_t slot, int32_t socket, int32_t, int32_t, int32_t state) {
            int32_t length = 0, received = 0;
            Bytes part;
            server.GetPostData(slot, socket, length, received, part);
            server.GetContentType(slot, 2);
            // Traps when the received count passes the declared length or the part is longer than
            // it, so the fuzzer reports any input that breaks this rule.
            if (received > length || part.size() > static_cast<size_t>(length)) __builtin_trap();
            if (state == 2) server.SendOk(slot, socket, part, "txt");
        };
        rec->onPacket = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            server.SendPacket(slot, socket, server.GetPacketData(slot));
        };
        rec->onArrayPacket = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            std::vector<Bytes> items;
            server.GetPacketArray(slot, items);
            server.SendPacketArray(slot, socket, items);
        };
        rec->packetLimit = 2048;
        rec->prepareConnections(4);
        rec->io = &io;
    }

    HttpServer server;
    HttpServerRecord* rec = nullptr;
    CountingIo io;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    // Fewer than two bytes leave no seed.
    if (size < 2) return 0;
    // The first two bytes seed the cut points; the rest is the stream.
    uint32_t seed = data[0] | static_cast<uint32_t>(data[1]) << 8;
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
    handleAccept(*harness.rec, kSlot, kSocket, 0, "127.0.0.1", 1);
    size_t offset = 0;
    while (offset < stream.size()) {
        // A linear congruential step. Bits 16 and up, taken mod 64 and plus 1, give a piece of 1
        // to 64 bytes: seed 0 becomes 12345, 12345 >> 16 is 0, so the piece is 1 byte.
        seed = seed * 1103515245u + 12345u;
        const size_t piece = 1 + (seed >> 16) % 64;
        handleReceive(*harness.rec, kSlot, kSocket, stream.substr(offset, piece));
        offset += piece;
    }
    // Releasing the slot runs resetForClose, so the next input's accept starts from a cleared
    // record.
    handleClose(*harness.rec, kSlot, kSocket);
    return 0;
}
