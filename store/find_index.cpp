/*
 * Counts finds on one column and, once the count reaches kScansBeforeIndex with no invalidate in
 * between, answers from a hash map from cell value to first record instead of scanning. The map's
 * keys are views into the owner's cells, so every change to them must be followed by invalidate
 * before the next find. A find on a different column also drops the map and restarts the count.
 */
#include "store/find_index.h"

namespace velmora {

namespace {
// Scans of one column, without a change in between, before it is indexed.
constexpr int32_t kScansBeforeIndex = 2;
}  // namespace

void FindIndex::invalidate() {
    column_ = 0;
    scans_ = 0;
    if (indexed_) map_.clear();
    indexed_ = false;
}

int32_t FindIndex::scan(const std::vector<Cell>& cells, size_t fields, int32_t records, int32_t column,
                        std::string_view value) const {
    for (int32_t r = 1; r <= records; ++r) {
        if (cells[(static_cast<size_t>(r) + 1) * fields + static_cast<size_t>(column) - 1].view() == value) return r;
    }
    return 0;
}

int32_t FindIndex::find(const std::vector<Cell>& cells, size_t fields, int32_t records, int32_t column,
                        std::string_view value) {
    if (column != column_) {
        if (indexed_) map_.clear();
        indexed_ = false;
        column_ = column;
        scans_ = 0;
    }
    if (indexed_) {
        auto it = map_.find(value);
        return it == map_.end() ? 0 : it->second;
    }
    // With kScansBeforeIndex 2, the first find on a column scans and the second builds the map and
    // answers from it.
    if (++scans_ < kScansBeforeIndex) return scan(cells, fields, records, column, value);
    map_.reserve(static_cast<size_t>(records));
    for (int32_t r = 1; r <= records; ++r) {
        const Cell& cell = cells[(static_cast<size_t>(r) + 1) * fields + static_cast<size_t>(column) - 1];
        map_.emplace(cell.view(), r);  // keeps the first record of a value
    }
    indexed_ = true;
    auto it = map_.find(value);
    return it == map_.end() ? 0 : it->second;
}

}  // namespace velmora
