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
    uint8_t s_[256];
    uint8_t i_ = 0;
    uint8_t j_ = 0;
};

}  // namespace velmora
