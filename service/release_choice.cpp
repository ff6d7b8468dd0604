#include "service/release_choice.h"

#include "http/http_server.h"

namespace velmora {
namespace {

// FNV-1a, 64 bits: fixed constants, so every build and machine agrees.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t mix(uint64_t h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
    return h;
}

// splitmix64's finaliser: FNV alone leaves neighbouring addresses
// ("10.0.0.1", "10.0.0.2") with related low bits.
uint64_t finish(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

}  // namespace

uint32_t clientBucket(std::string_view clientAddress, std::string_view project, uint64_t release) {
    uint64_t h = mix(kFnvOffset, clientAddress);
    // A separator that no address holds keeps ("1.2", "3x") from ("1.23", "x").
    h = mix(h, std::string_view("\0", 1));
    h = mix(h, project);
    h = mix(h, std::string_view("\0", 1));
    char number[8];
    for (int i = 0; i < 8; ++i) number[i] = static_cast<char>(release >> (8 * i));
    h = mix(h, std::string_view(number, sizeof number));
    return static_cast<uint32_t>((finish(h) >> 32) % 100);
}

Text choiceAddressOf(HttpServer& http, int32_t slot, int32_t socket) {
    Text address;
    int32_t slotSocket = 0;
    http.GetPeer(slot, address, nullptr, &slotSocket);
    // A slot that another connection took meanwhile names someone else.
    if (slotSocket != socket) return Text();
    return address;
}

}  // namespace velmora
