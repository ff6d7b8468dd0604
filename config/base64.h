#pragma once
// Base64 (RFC 4648, standard alphabet, '=' padding) on byte strings. The
// encoded form is one line: the settings file holds one value per line.
#include <optional>
#include <string_view>

#include "platform/text.h"

namespace velmora {

Bytes base64Encode(std::string_view bytes);

// nullopt unless `text` is well-formed: a multiple of four characters of the
// alphabet, '=' only as the last one or two, unused bits zero.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace velmora
