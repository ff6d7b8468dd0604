// What working out a request's client address costs: nanoseconds and heap
// allocations per call of clientAddressOf (what requestClientAddress and the
// access log run per request, after reading the peer and, behind a trusted
// proxy, the head), for a server without trusted proxies, a peer that is no
// trusted proxy, and requests through one or two trusted proxies; then what
// the staged-release choice adds per query of a project with a staged
// release (the client's bucket from its address).
//
//   ./build/bench/client_address_bench [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "service/client_address.h"
#include "service/release_choice.h"

namespace {

// Every allocation of the program, counted (single-threaded bench).
unsigned long long allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    using namespace velmora;
    const long rounds = argc > 1 ? std::atol(argv[1]) : 2000000;
    std::string why;
    const ProxyList none;
    const ProxyList proxies = *ProxyList::parse("127.0.0.1 10.0.0.0/8 fd00::/8", &why);
    const std::string plainHead =
        "GET /gx/demo/sfgx HTTP/1.1\r\nHost: updates.example.com\r\nUser-Agent: updater/2.1\r\nAccept: */*";
    const std::string oneHop = plainHead + "\r\nX-Forwarded-For: 203.0.113.9\r\nConnection: close";
    const std::string twoHops = plainHead + "\r\nX-Forwarded-For: 198.51.100.7, 203.0.113.9, 10.1.2.3";
    struct Case {
        const char* what;
        const char* peer;
        const std::string* head;
        const ProxyList* list;
    };
    const std::vector<Case> cases = {
        {"no trusted proxy", "192.0.2.44", &oneHop, &none},
        {"untrusted peer", "192.0.2.44", &oneHop, &proxies},
        {"trusted proxy, one hop", "127.0.0.1", &oneHop, &proxies},
        {"trusted proxies, two hops", "10.0.0.1", &twoHops, &proxies},
    };
    std::printf("%-28s %10s %14s\n", "case", "ns/call", "allocs/call");
    unsigned sink = 0;
    for (const Case& c : cases) {
        const unsigned long long before = allocations;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) {
            const ClientAddress a = clientAddressOf(c.peer, *c.head, *c.list);
            sink += a.address.bytes[3] + a.forwarded;
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
        std::printf("%-28s %10.1f %14.2f\n", c.what, ns, double(allocations - before) / rounds);
    }
    {
        const IpAddress client = clientAddressOf("192.0.2.44", oneHop, none).address;
        const unsigned long long before = allocations;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < rounds; ++i) sink += getsStagedRelease(client, "demo", static_cast<uint64_t>(i & 7), 50);
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
        std::printf("%-28s %10.1f %14.2f\n", "staged-release choice", ns, double(allocations - before) / rounds);
    }
    std::printf("(checksum %u)\n", sink);
    return 0;
}
