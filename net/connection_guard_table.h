#pragma once
// ConnectionGuardTable: per connection slot, the buffer in which an upload
// that arrives in pieces is collected, and the busy flag that keeps a second
// download from starting on a connection while one runs. Indexed by slot
// number 1..size(). The engine itself does not use it.
#include <memory>
#include <vector>

#include "net/lock.h"
#include "platform/text.h"

namespace velmora {

class ConnectionGuardTable {
public:
    ConnectionGuardTable() = default;
    ConnectionGuardTable(const ConnectionGuardTable&) = delete;
    ConnectionGuardTable& operator=(const ConnectionGuardTable&) = delete;

    // Sizes the table once: 1 on success; 0 when already sized or n < 0.
    int init(int n);
    int size() const { return size_; }

    // Buffer operations take no lock: one slot's buffer is used only by the
    // handlers of the one connection in that slot, whose events never overlap.
    int setBuffer(int slot, const Bytes& data);     // 1; memory of an earlier upload is given back
    int appendBuffer(int slot, const Bytes& data);  // 1
    // data := buffer followed by data; buffer := empty. Returns 0.
    int takeBuffer(int slot, Bytes& data);
    // mode 0 set, 1 append, 2 take; any other mode: 0 and nothing changes.
    int applyBuffer(int slot, int mode, Bytes& data);
    // Empties the slot's buffer and gives its memory back (its connection
    // ended). 1, or 0 for a bad slot.
    int releaseBuffer(int slot);
    // Bytes held in the slot's buffer; 0 for a bad slot.
    size_t bufferSize(int slot) const;

    // The busy flag, read and written under the slot's lock.
    int isBusy(int slot);
    void markBusy(int slot);
    void clearBusy(int slot);

private:
    bool validSlot(int slot) const { return slot >= 1 && slot <= size_; }

    int size_ = 0;                             // written once by init (window thread)
    std::vector<Bytes> buffers_;               // [slot-1]; no lock (see above)
    std::vector<int> busy_;                    // [slot-1]; guarded by locks_[slot-1]
    std::vector<std::unique_ptr<Lock>> locks_;
};

}  // namespace velmora
