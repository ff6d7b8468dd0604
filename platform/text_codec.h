#pragma once
// GBK (code page 936) <-> UTF-8 conversion. The only place that talks to iconv.
// Safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Strict conversions: nullopt when the input holds a sequence that is not
// valid in the source encoding or has no form in the target encoding.
std::optional<std::string> gbkToUtf8Strict(std::string_view gbk);
std::optional<std::string> utf8ToGbkStrict(std::string_view utf8);

// Lenient conversions: every bad or unmappable sequence becomes one '?'.
std::string gbkToUtf8(std::string_view gbk);
std::string utf8ToGbk(std::string_view utf8);

}  // namespace velmora
