#pragma once
// The project table's file, named by its local (UTF-8) path: the one place
// that hands such a path to the store.
#include <optional>
#include <string>

#include "store/mem_database.h"

namespace velmora {

// Replaces `table` by the one in the file (empty password); on failure the
// table is unchanged and table.errorText() says why.
bool openProjectTable(MemDatabase& table, const std::string& path);
// Writes the table to the file atomically (empty password).
bool saveProjectTable(MemDatabase& table, const std::string& path);

// The whole content of a regular file, or nullopt (missing, unreadable, not
// a regular file: a FIFO or device is never waited on).
std::optional<Bytes> readWholeFile(const std::string& path);

}  // namespace velmora
