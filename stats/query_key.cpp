/*
 * Maps a QueryKey to its name by index into a fixed table, and a name back to a key by comparing
 * it with each of the four in turn.
 */
#include "stats/query_key.h"

namespace velmora {

std::string_view queryKeyName(QueryKey key) {
    static constexpr std::array<std::string_view, kQueryKeyCount> names = {"sfgx", "zxbbh", "gxdz", "gxwj"};
    return names[static_cast<size_t>(key)];
}

std::optional<QueryKey> queryKeyOf(std::string_view segment) {
    for (QueryKey k : kQueryKeys) {
        if (queryKeyName(k) == segment) return k;
    }
    return std::nullopt;
}

}  // namespace velmora
