#pragma once
// FindIndex: speeds up repeated finds on one column of a MemDatabase.
//
// The update service looks a project up by name on every query; a scan of
// the name column costs one comparison per record. After two scans of the
// same column with no change to the cells in between, the column's values
// are indexed (the first record holding a value wins, as a scan finds it).
// The owner drops the index on every change to its cells. The index points
// into the owner's cells, so copies and moves of it start empty.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text.h"
#include "store/cell.h"

namespace velmora {

class FindIndex {
public:
    FindIndex() = default;
    FindIndex(const FindIndex&) {}
    FindIndex(FindIndex&&) noexcept {}
    FindIndex& operator=(const FindIndex&) {
        invalidate();
        return *this;
    }
    FindIndex& operator=(FindIndex&&) noexcept {
        invalidate();
        return *this;
    }

    // The cells changed: forget the index and the scan count.
    void invalidate();

    // The first record 1..records whose cell in `column` equals `value`, 0
    // when none does. `cells` is row-major with two header rows and
    // `fields` cells a row.
    int32_t find(const std::vector<Cell>& cells, size_t fields, int32_t records, int32_t column,
                 std::string_view value);

private:
    int32_t scan(const std::vector<Cell>& cells, size_t fields, int32_t records, int32_t column,
                 std::string_view value) const;

    int32_t column_ = 0;      // the column scanned or indexed last; 0: none
    int32_t scans_ = 0;       // scans of column_ since the last change
    bool indexed_ = false;    // map_ holds column_'s values
    std::unordered_map<std::string_view, int32_t> map_;  // value -> first record
};

}  // namespace velmora
