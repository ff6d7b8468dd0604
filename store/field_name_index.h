#pragma once
// The field-name index: one slot per field, each holding a field name and its
// column number (0 marks a free slot), placed by open addressing on the name
// hash with linear probing. The index is always full, so a lookup probes at
// most every slot and never meets a free one. Duplicate names take a slot each.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace velmora {

// Hash of a field name's GBK bytes, taken from the last byte to the first:
// h := h * 31 + b + 1 in wrapping 32-bit arithmetic, then the magnitude of h
// read as signed. "ID" hashes to 2213, the empty name to 0.
uint32_t fieldNameHash(std::string_view name);

class FieldNameIndex {
public:
    // Rebuilds the index over names[0..n), name i having column i + 1.
    void build(const std::vector<Text>& names);
    void clear();

    // The column of the first slot on the name's probe sequence that holds
    // it, or 0.
    int32_t lookup(std::string_view name) const;

    // Replaces the name in the slot that holds oldName on its probe
    // sequence; the slot keeps its place and column. False when none does.
    bool rename(std::string_view oldName, const Text& newName);

    size_t slotCount() const { return nameKeys_.size(); }
    // Slots count from 1.
    const Text& slotName(size_t slot) const { return nameKeys_[slot - 1]; }
    int32_t slotColumn(size_t slot) const { return nameColumns_[slot - 1]; }

private:
    // Slot position (from 0) of the name, or npos.
    size_t find(std::string_view name) const;

    std::vector<Text> nameKeys_;
    std::vector<int32_t> nameColumns_;
};

}  // namespace velmora
