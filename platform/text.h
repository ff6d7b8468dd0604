#pragma once
// Text and Bytes: byte strings. Text inside the system, in its files and on
// the wire is GBK; lengths and positions count bytes. Bytes may hold zeros.
#include <string>
#include <string_view>

namespace velmora {

using Text = std::string;
using Bytes = std::string;

}  // namespace velmora
