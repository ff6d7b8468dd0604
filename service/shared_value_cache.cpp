/*
 * Hands out one shared copy per (record, column) while the table's change stamp stays the same.
 */
#include "service/shared_value_cache.h"

namespace velmora {

SharedBytes SharedValueCache::get(MemDatabase& store, int32_t column) {
    // A new stamp drops every entry, so the map covers one stamp only.
    if (store.changeStamp() != stamp_) {
        copies_.clear();
        stamp_ = store.changeStamp();
    }
    std::weak_ptr<const std::string>& slot = copies_[{store.currentRecord(), column}];
    if (SharedBytes copy = slot.lock()) return copy;
    SharedBytes copy = std::make_shared<const std::string>(store.getValue(column));
    slot = copy;
    return copy;
}

}  // namespace velmora
