// Clients that send their request and then end their side of the stream
// (HTTP/1.0-style tools, `nc -N`, some proxies and health checkers) against
// the real server on 127.0.0.1: each still reads, so each must receive its
// whole answer, byte for byte, before the server closes. A 16 MiB public
// file cannot fit into the sockets' buffers, so most of it is still to be
// sent when the end of the request stream arrives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/service_harness.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

constexpr size_t kFileSize = 16 * 1024 * 1024;
constexpr int kClientsAtOnce = 6;

// Bytes that differ from position to position, so a piece that is missing,
// repeated or out of place shows.
std::string fileContent() {
    std::string content(kFileSize, '\0');
    uint32_t x = 2463534242u;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return content;
}

// Connects, sends `request`, ends the writing side and reads until the
// server closes (or 10 s pass without a byte). Everything received.
std::string halfClosedExchange(int port, const std::string& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    if (::shutdown(fd.get(), SHUT_WR) != 0) return {};
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) break;  // the close, a reset or a silence
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(HalfClosedClients, EachReceivesTheWholeFileBeforeTheClose) {
    ServiceHarness h;
    const std::string content = fileContent();
    std::ofstream(h.publicDir() / "big.bin", std::ios::binary) << content;
    ASSERT_TRUE(h.start());

    struct Case {
        const char* what;
        std::string request;
        int status;
        size_t from;  // the body is content from here to the end
    };
    const Case cases[] = {
        {"HTTP/1.0 GET", "GET /big.bin HTTP/1.0\r\n\r\n", 200, 0},
        {"HTTP/1.1 GET, keep-alive", "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n", 200, 0},
        {"HTTP/1.1 range from the middle", "GET /big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=5000000-\r\n\r\n", 206,
         5000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> received(kClientsAtOnce);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClientsAtOnce; ++i) {
            clients.emplace_back([&, i] { received[static_cast<size_t>(i)] = halfClosedExchange(h.port(), c.request); });
        }
        for (std::thread& t : clients) t.join();
        const std::string_view want = std::string_view(content).substr(c.from);
        for (int i = 0; i < kClientsAtOnce; ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            const std::string& got = received[static_cast<size_t>(i)];
            const size_t headEnd = got.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos) << "no answer";
            const std::string head = got.substr(0, headEnd);
            EXPECT_EQ(head.substr(9, 3), std::to_string(c.status)) << head;
            EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size())), std::string::npos) << head;
            const std::string_view body = std::string_view(got).substr(headEnd + 4);
            EXPECT_EQ(body.size(), want.size()) << "the download was cut";
            EXPECT_TRUE(body == want) << "the bytes differ from the file";
        }
    }
}

}  // namespace
}  // namespace velmora
