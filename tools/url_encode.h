#pragma once
#include <string_view>

#include "platform/text.h"

namespace velmora {

// Every byte as "%" and two upper-case hex digits. With `keepUnreserved`
// the bytes of "-", ".", "0"-"9", "A"-"Z" and "a"-"z" stay as they are
// (an underscore and a tilde do not). With `asUtf8` the GBK text is first
// converted to UTF-8.
Text urlEncode(std::string_view text, bool keepUnreserved, bool asUtf8);

}  // namespace velmora
