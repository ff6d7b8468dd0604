#include "store/rc4.h"

#include <utility>

namespace velmora {

Rc4::Rc4(std::string_view key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
    if (key.empty()) return;
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[static_cast<size_t>(k) % key.size()]));
        std::swap(s_[k], s_[j]);
    }
}

void Rc4::apply(char* data, size_t n) {
    uint8_t i = i_;
    uint8_t j = j_;
    for (size_t k = 0; k < n; ++k) {
        i = static_cast<uint8_t>(i + 1);
        uint8_t si = s_[i];
        j = static_cast<uint8_t>(j + si);
        uint8_t sj = s_[j];
        s_[i] = sj;
        s_[j] = si;
        data[k] = static_cast<char>(static_cast<uint8_t>(data[k]) ^ s_[static_cast<uint8_t>(si + sj)]);
    }
    i_ = i;
    j_ = j;
}

}  // namespace velmora
