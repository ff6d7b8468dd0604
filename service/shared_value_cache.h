#pragma once
// SharedValueCache: the one immutable copy of a stored value that parallel
// answers send (the update file of a project is large and many clients
// fetch it at once). A copy is reused while the table's change stamp stays
// and is held weakly: it lives only while some answer still sends it (the
// table keeps its own), and a change of the project makes the next answer
// take a new copy while answers under way send the old one whole.
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "net/tcp_server.h"
#include "store/mem_database.h"

namespace velmora {

class SharedValueCache {
public:
    // With the table's lock held and the table on the record: the shared
    // copy of `column` of the current record.
    SharedBytes get(MemDatabase& store, int32_t column);

private:
    uint64_t stamp_ = 0;  // the table's change stamp the copies below belong to
    std::map<std::pair<int32_t, int32_t>, std::weak_ptr<const std::string>> copies_;  // (record, column)
};

}  // namespace velmora
