#include "app/text_to_int.h"

#include <limits>

namespace velmora {
namespace {

// GBK full-width forms: the ideographic space and the digits zero to nine.
constexpr unsigned char kFullWidthLead = 0xA3;
constexpr unsigned char kFullWidthDigitZero = 0xB0;
constexpr unsigned char kIdeographicSpaceByte = 0xA1;

bool isAsciiBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The digit at `pos` (ASCII or full-width) and its byte length; -1 when none.
int digitAt(std::string_view s, size_t pos, size_t* width) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c >= '0' && c <= '9') {
        *width = 1;
        return c - '0';
    }
    if (c == kFullWidthLead && pos + 1 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[pos + 1]);
        if (d >= kFullWidthDigitZero && d <= kFullWidthDigitZero + 9) {
            *width = 2;
            return d - kFullWidthDigitZero;
        }
    }
    return -1;
}

}  // namespace

int32_t textToInt(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (isAsciiBlank(c)) {
            ++pos;
        } else if (c == kIdeographicSpaceByte && pos + 1 < text.size() &&
                   static_cast<unsigned char>(text[pos + 1]) == kIdeographicSpaceByte) {
            pos += 2;
        } else {
            break;
        }
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Accumulate as a negative magnitude so that INT32_MIN is reachable.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    while (pos < text.size()) {
        size_t width = 0;
        int d = digitAt(text, pos, &width);
        if (d < 0) break;
        if (value > -(kMax + 1)) value = value * 10 - d;  // stops growing once saturated
        pos += width;
    }
    if (negative) return static_cast<int32_t>(value < kMin ? kMin : value);
    int64_t positive = -value;
    return static_cast<int32_t>(positive > kMax ? kMax : positive);
}

}  // namespace velmora
