#pragma once
// The project table's file, named by its local (UTF-8) path: the one place
// that hands such a path to the store.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_path.h"
#include "store/mem_database.h"

namespace velmora {

// The project table's six columns, in order (numbered in project_columns.h).
std::vector<FieldDescriptor> projectTableColumns();
// "C:\To configure\自动更新服务器\sjk.dll" (GBK, Windows form) and the
// file-system name of that file below the drive-C folder. The table is
// opened and saved by the latter only: the drive-C folder may lie below a
// folder whose name GBK cannot write.
Text projectTableWindowsPath();
FsPath projectTableFile();

// Replaces `table` by the one in the file (empty password); on failure the
// table is unchanged and table.errorText() says why.
bool openProjectTable(MemDatabase& table, const std::string& path);
// Writes the table to the file atomically (empty password).
bool saveProjectTable(MemDatabase& table, const std::string& path);

// How far a long read has come: bytes read, and the file's size when it
// was opened.
using ReadProgress = std::function<void(uint64_t done, uint64_t total)>;

// The whole content of a regular file, or nullopt (missing, unreadable, not
// a regular file: a FIFO or device is never waited on). `progress`, when
// given, hears about every piece read (a few MiB each).
std::optional<Bytes> readWholeFile(const std::string& path, const ReadProgress& progress = {});

}  // namespace velmora
