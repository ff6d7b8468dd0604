#include "service/release_choice.h"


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

uint32_t clientBucket(const IpAddress& client, std::string_view project, uint64_t release) {
    const std::span<const uint8_t> octets = client.octets();
    // The length first: an IPv4 address never meets an IPv6 one that starts
    // with the same bytes.
    char length = static_cast<char>(octets.size());
    uint64_t h = mix(kFnvOffset, std::string_view(&length, 1));
    h = mix(h, std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
    h = mix(h, project);
    h = mix(h, std::string_view("\0", 1));
    char number[8];
    for (int i = 0; i < 8; ++i) number[i] = static_cast<char>(release >> (8 * i));
    h = mix(h, std::string_view(number, sizeof number));
    return static_cast<uint32_t>((finish(h) >> 32) % 100);
}

}  // namespace velmora
