#pragma once
// Cell: the bytes of one table cell, immutable and shared. Copying a cell,
// and so a whole table, takes a reference instead of the bytes; a change
// puts a new cell in place and never touches the old bytes, so a reader may
// keep a cell's bytes (shared()) for as long as it likes, without a lock,
// while the table changes or goes away. An empty cell holds no allocation.
#include <memory>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace velmora {

class Cell {
public:
    Cell() = default;
    // Takes the bytes over (a moved string keeps its buffer).
    Cell(Bytes bytes)  // NOLINT: a cell is its bytes
        : bytes_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}
    Cell(const char* text) : Cell(Bytes(text)) {}  // NOLINT

    size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    const char* data() const { return bytes().data(); }
    std::string_view view() const { return bytes(); }
    const Bytes& bytes() const { return bytes_ ? *bytes_ : emptyBytes(); }
    // The bytes, shared: valid however the table changes afterwards.
    std::shared_ptr<const Bytes> shared() const { return bytes_ ? bytes_ : emptyShared(); }

    bool operator==(const Cell& other) const { return view() == other.view(); }

private:
    static const Bytes& emptyBytes() {
        static const Bytes empty;
        return empty;
    }
    static const std::shared_ptr<const Bytes>& emptyShared() {
        static const std::shared_ptr<const Bytes> empty = std::make_shared<const Bytes>();
        return empty;
    }

    std::shared_ptr<const Bytes> bytes_;  // null for an empty cell
};

}  // namespace velmora
