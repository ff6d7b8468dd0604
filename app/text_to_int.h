#pragma once
// The settings tab's text-to-integer rule: leading blanks are skipped, an
// optional sign and the digits after it are read, reading stops at the first
// other character, no digit gives 0. Full-width digits (GBK A3B0..A3B9) count
// as ASCII digits, since a publisher typing with a Chinese input method
// easily enters them. Values beyond 32 bits saturate instead of wrapping.
#include <cstdint>

#include "platform/text.h"

namespace velmora {

// `text` is GBK. Any thread.
int32_t textToInt(std::string_view text);

}  // namespace velmora
