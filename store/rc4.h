#pragma once
// RC4 stream cipher, as the enciphered database file uses it: the key is the
// password's GBK bytes, no IV, no keystream bytes dropped. Enciphering and
// deciphering are the same operation. Key bytes beyond the 256th have no effect.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora {

class Rc4 {
public:
    explicit Rc4(std::string_view key);

    // XORs the next n keystream bytes into data, in place; successive calls
    // continue the same keystream.
    void apply(char* data, size_t n);

private:
    // The permutation of 0..255, held in words: byte-sized entries cost the
    // keystream loop partial-register work on x86-64.
    uint32_t s_[256];
    uint32_t i_ = 0;
    uint32_t j_ = 0;
};

}  // namespace velmora
