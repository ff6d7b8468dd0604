#pragma once
// The four keys of the update-info API and the answers a public file gets,
// as the statistics count them.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora {

// GET /gx/<project>/<key>: is there an update, latest version, update
// address, update file.
enum class QueryKey : size_t { Sfgx = 0, Zxbbh = 1, Gxdz = 2, Gxwj = 3 };
inline constexpr size_t kQueryKeyCount = 4;
inline constexpr std::array<QueryKey, kQueryKeyCount> kQueryKeys = {QueryKey::Sfgx, QueryKey::Zxbbh, QueryKey::Gxdz,
                                                                    QueryKey::Gxwj};

// "sfgx", "zxbbh", "gxdz", "gxwj".
std::string_view queryKeyName(QueryKey key);
// The key a field segment names, byte for byte (so "SFGX" names none).
std::optional<QueryKey> queryKeyOf(std::string_view segment);

// What a public file's request was answered with: the whole file, a byte
// range, or "your copy is current".
enum class FileAnswer { Whole200, Range206, NotModified304 };

}  // namespace velmora
