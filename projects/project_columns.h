#pragma once
// The six columns of the project table, numbered from 1 as the store counts
// them. Every reader and writer of the table names them from here.
#include <cstdint>

namespace velmora {

inline constexpr int32_t kIdColumn = 1;
inline constexpr int32_t kNameColumn = 2;
inline constexpr int32_t kFlagColumn = 3;
inline constexpr int32_t kVersionColumn = 4;
inline constexpr int32_t kAddressColumn = 5;
inline constexpr int32_t kDataColumn = 6;

}  // namespace velmora
