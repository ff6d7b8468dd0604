#include "store/rc4.h"

#include <cstring>
#include <utility>

namespace velmora {

Rc4::Rc4(std::string_view key) {
    for (uint32_t k = 0; k < 256; ++k) s_[k] = k;
    if (key.empty()) return;
    uint32_t j = 0;
    for (size_t k = 0; k < 256; ++k) {
        j = (j + s_[k] + static_cast<uint8_t>(key[k % key.size()])) & 0xFF;
        std::swap(s_[k], s_[j]);
    }
}

void Rc4::apply(char* data, size_t n) {
    // The state is worked on in a local copy: stores into data (a char
    // buffer, which may alias anything) would otherwise force the compiler to
    // reload the member state after every byte.
    uint32_t s[256];
    std::memcpy(s, s_, sizeof s);
    uint32_t i = i_;
    uint32_t j = j_;
    for (size_t k = 0; k < n; ++k) {
        i = (i + 1) & 0xFF;
        const uint32_t si = s[i];
        j = (j + si) & 0xFF;
        const uint32_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        data[k] = static_cast<char>(static_cast<uint8_t>(data[k]) ^ static_cast<uint8_t>(s[(si + sj) & 0xFF]));
    }
    i_ = i;
    j_ = j;
    std::memcpy(s_, s, sizeof s);
}

}  // namespace velmora
