#include "store/field_name_index.h"

namespace velmora {

uint32_t fieldNameHash(std::string_view name) {
    uint32_t h = 0;
    for (size_t i = name.size(); i-- > 0;) h = h * 31u + static_cast<unsigned char>(name[i]) + 1u;
    // The magnitude of the signed value; INT32_MIN maps to 2^31.
    return static_cast<int32_t>(h) < 0 ? 0u - h : h;
}

void FieldNameIndex::build(const std::vector<Text>& names) {
    const size_t n = names.size();
    nameKeys_.assign(n, Text());
    nameColumns_.assign(n, 0);
    // Each name goes to the first free slot at or after its home slot,
    // wrapping around. `next` links a taken slot to the slot after it, so
    // finding the first free slot skips whole taken stretches at once
    // instead of probing them one by one (a table of many equal names would
    // otherwise cost n * n probes).
    std::vector<size_t> next(n);
    for (size_t s = 0; s < n; ++s) next[s] = s;
    auto firstFree = [&next](size_t s) {
        size_t root = s;
        while (next[root] != root) root = next[root];
        while (next[s] != root) {
            size_t after = next[s];
            next[s] = root;
            s = after;
        }
        return root;
    };
    for (size_t i = 0; i < n; ++i) {
        size_t slot = firstFree(static_cast<size_t>(fieldNameHash(names[i]) % n));
        nameKeys_[slot] = names[i];
        nameColumns_[slot] = static_cast<int32_t>(i + 1);
        next[slot] = (slot + 1) % n;
    }
}

void FieldNameIndex::clear() {
    nameKeys_.clear();
    nameColumns_.clear();
}

size_t FieldNameIndex::find(std::string_view name) const {
    const size_t n = nameKeys_.size();
    if (n == 0) return static_cast<size_t>(-1);
    const size_t home = fieldNameHash(name) % n;
    for (size_t j = 0; j < n; ++j) {
        size_t slot = (home + j) % n;
        if (nameKeys_[slot] == name) return slot;
    }
    return static_cast<size_t>(-1);
}

int32_t FieldNameIndex::lookup(std::string_view name) const {
    size_t slot = find(name);
    return slot == static_cast<size_t>(-1) ? 0 : nameColumns_[slot];
}

bool FieldNameIndex::rename(std::string_view oldName, const Text& newName) {
    size_t slot = find(oldName);
    if (slot == static_cast<size_t>(-1)) return false;
    nameKeys_[slot] = newName;
    return true;
}

}  // namespace velmora
