#pragma once
// The database file: a 4-byte magic, then the packed image (packed_image.h),
// either as it is or enciphered.
//
//   plain form       "ZKT" 00, then the packed image
//   enciphered form  "ZKT" 20, then RC4(password) over (2-byte password
//                    marker, then the packed image)
//
// There is no version field and no checksum; a wrong password shows only in
// the marker. Each operation takes the file by its file-system name
// (FsPath, used as it is) or as GBK text, which is converted to UTF-8 first;
// a GBK text that does not convert names no file.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/fs_path.h"
#include "platform/text.h"
#include "store/file_at.h"
#include "store/table_image.h"

namespace velmora {

inline constexpr char kPlainMagic[4] = {'Z', 'K', 'T', '\0'};
inline constexpr char kCipherMagic[4] = {'Z', 'K', 'T', ' '};
// Prefixed to the packed image before enciphering and compared after
// deciphering. A constant of the format, not a secret.
inline constexpr char kPasswordMarker[2] = {'\x5A', '\xA5'};

// -1: the file cannot be opened for reading or is not a regular file (a
// folder, FIFO or device; none of them is waited on); 1: plain magic; 2:
// enciphered magic; 0: anything else, a file shorter than four bytes included.
int32_t probeDatabaseFile(const FsPath& file);
int32_t probeDatabaseFile(const Text& path);

// Reads a database file into a table: 0 and the table, or the error code
// (2 not a database file, 3 empty password, 4 wrong password or damaged, 5
// the image cannot be read). The file is read in pieces straight into the
// new cells; only the table takes memory of its size.
int32_t readDatabaseFile(const FsPath& file, const Text& password, LoadedTable& table);
int32_t readDatabaseFile(const Text& path, const Text& password, LoadedTable& table);
// The same for a file inside an open folder; a symbolic link is not read.
int32_t readDatabaseFile(const FileAt& file, const Text& password, LoadedTable& table);

// Writes a table to a database file: 0, or 6 when the table has no image,
// 7 when the file cannot be written. The file is replaced atomically: the
// content goes to a temporary file (mode 0600) in the same folder, which is
// flushed to disk and then renamed over the target, so the target always
// holds either the old table or the whole new one.
int32_t writeDatabaseFile(const FsPath& file, const Text& password, int32_t rowCount, int32_t fieldCount,
                          const std::vector<Cell>& cells);
int32_t writeDatabaseFile(const Text& path, const Text& password, int32_t rowCount, int32_t fieldCount,
                          const std::vector<Cell>& cells);
// The same inside an open folder: the temporary file is created there
// (never through a link), given file.owner and file.group on its
// descriptor, and renamed over file.name, which a link there never redirects.
int32_t writeDatabaseFile(const FileAt& file, const Text& password, int32_t rowCount, int32_t fieldCount,
                          const std::vector<Cell>& cells);

// Temporary files are named "<file>.tmp-" and six characters; one that a
// crashed save left behind has that form.
bool isTemporaryOf(std::string_view candidate, std::string_view fileName);

}  // namespace velmora
