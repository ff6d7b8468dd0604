// Fuzz target: arbitrary header lines under a GET of a public file, with
// and without a Range line, through the HTTP layer and the application's
// range handling: the Range value's grammar, the range list, the byte range
// of a file of the input's choice of size, and the conditional headers
// (If-Range, If-None-Match, If-Modified-Since) against the file's
// validators. The file is a memory file; the transport only counts.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/connection_events.h"
#include "http/file_sender.h"
#include "http/http_server.h"
#include "http/request_head.h"
#include "service/range_request.h"

namespace {

using namespace velmora;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct CountingIo : ConnectionIo {
    bool send(int32_t, int32_t, const Bytes& data) override {
        bytes += data.size();
        return true;
    }
    void closeConnection(int32_t, int32_t) override {}
    size_t bytes = 0;
};

constexpr int32_t kSlot = 1;
constexpr int32_t kSocket = 7;

struct Harness {
    Harness() {
        file = ::memfd_create("velmora-range-fuzz", MFD_CLOEXEC);
        server.setServerNumber(1);
        rec = server.record();
        rec->onConnect = [](int32_t, int32_t, int32_t, int32_t) {};
        rec->onDisconnect = [](int32_t, int32_t, int32_t, int32_t) {};
        rec->onGetRequest = [this](int32_t slot, int32_t socket, int32_t, int32_t) {
            server.SendOpenedFile(slot, socket, ::dup(file), "f.bin", {}, {}, true);
        };
        rec->onRangeGet = [this](int32_t slot, int32_t socket, int32_t, int32_t) { answerRange(slot, socket); };
        rec->prepareConnections(2);
        rec->io = &io;
    }

    // What the application's range handler does, with its checks.
    void answerRange(int32_t slot, int32_t socket) {
        const Text value = server.GetRange(slot, socket);
        RangeList ranges;
        const bool parsed = parseRangeList(value, &ranges);
        switch (classifyRangeValue(value)) {
        case RangeValue::Empty:
            server.SendOpenedFile(slot, socket, ::dup(file), "f.bin", {}, {}, true);
            return;
        case RangeValue::Invalid:
            server.SendOpenedFileRange(slot, socket, ::dup(file), "f.bin", "x", "x");
            return;
        case RangeValue::Ranges:
            check(parsed && !ranges.starts.empty());
            break;
        }
        int64_t first = 0;
        int64_t last = 0;
        if (resolveByteRange(ranges.starts[0], ranges.ends[0], size, first, last)) {
            check(0 <= first && first <= last && last < size);
        }
        server.SendOpenedFileRange(slot, socket, ::dup(file), "f.bin", ranges.starts[0], ranges.ends[0]);
    }

    int file = -1;
    int64_t size = 0;
    HttpServer server;
    HttpServerRecord* rec = nullptr;
    CountingIo io;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size < 2) return 0;
    // The first byte picks the file's size (0..255 bytes, or 1 MiB), the
    // second its age (its mtime 0..255 s before now, or in the future).
    h.size = data[0] == 255 ? int64_t{1} << 20 : data[0];
    check(::ftruncate(h.file, h.size) == 0);
    const timespec now{::time(nullptr), 0};
    const timespec times[2] = {now, {now.tv_sec - data[1] + 8, 0}};
    ::futimens(h.file, times);
    std::string lines(reinterpret_cast<const char*>(data + 2), size - 2);
    // One head: the lines must not end it early.
    for (size_t at; (at = lines.find("\r\n\r\n")) != std::string::npos;) lines[at] = ' ';
    const std::string request = "GET /f.bin HTTP/1.1\r\n" + lines + "\r\n\r\n";
    handleAccept(*h.rec, kSlot, kSocket, 0, "127.0.0.1", 1);
    handleReceive(*h.rec, kSlot, kSocket, request);
    handleClose(*h.rec, kSlot, kSocket);
    return 0;
}
