#pragma once
// MemDatabase: a small in-memory table of byte-string cells, persisted in a
// database file of its own format (database_file.h). The application keeps
// its projects in one of these.
//
// Layout: `cells_` holds every cell row after row, two header rows first: row
// 1 the field names, row 2 the type codes (4 bytes little-endian each), then
// one row per record. Record r, column c (both from 1) sits at position
// (r + 1) * C + c, C being the field count. Records are numbered 1..R in the
// order they were appended and close up when one is deleted.
//
// Results: operations that succeed or fail return true/false (or a value that
// is empty or 0 on failure) and set lastError on failure; a success leaves
// lastError as it was, only clearError() resets it. Nothing throws.
//
// Cells are immutable shared bytes (store/cell.h): copying a table copies
// references, and a value can be handed out without copying it.
//
// Not thread-safe: the current record is shared state that find, goFirst and
// skip move, so a caller holds its own lock (the application's storeLock)
// across a lookup and the reads that depend on it. Copying yields an
// independent table.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/fs_path.h"
#include "platform/text.h"
#include "store/cell.h"
#include "store/field_descriptor.h"
#include "store/field_name_index.h"
#include "store/file_at.h"
#include "store/find_index.h"
#include "store/table_image.h"

namespace velmora {

class MemDatabase {
public:
    MemDatabase() = default;

    // Replaces the table by one with these fields and no records (error 1
    // for an empty list). The stash and lastError are kept.
    bool create(const std::vector<FieldDescriptor>& fields);
    // Replaces the table by the one in the file (errors 2..5). On any error
    // the table in memory stays as it was: a damaged file is refused as a
    // whole rather than loaded in part, so the caller never sees half a table.
    // The file is named by its file-system name (FsPath) or by GBK text,
    // which is converted first (a text that is not GBK names no file).
    bool open(const FsPath& file, const Text& password);
    bool open(const Text& path, const Text& password);
    // A file inside an open folder, never read through a symbolic link.
    bool open(const FileAt& file, const Text& password);
    // Writes the table to the file, atomically (errors 6, 7). An empty
    // password writes the plain form, any other the enciphered form.
    bool save(const FsPath& file, const Text& password);
    bool save(const Text& path, const Text& password);
    // Inside an open folder: the new file is created there, given file.owner
    // and file.group before it is renamed over file.name (see FileAt).
    bool save(const FileAt& file, const Text& password);

    void goFirst();
    int32_t goLast();
    // appendBlank then setRecord; a blank record stays when setRecord fails.
    bool addRecord(const std::vector<Bytes>& values);
    bool appendBlank();
    void skip(int32_t count = 1);
    void goTo(int32_t record);

    Bytes getValue(int32_t column);
    // The same bytes without a copy: the cell's shared, immutable bytes,
    // which stay valid whatever happens to the table afterwards (nullptr
    // where getValue fails). Costs the same for 1 byte and for 1 GiB, so a
    // caller under a lock keeps it short.
    std::shared_ptr<const Bytes> getShared(int32_t column);
    Bytes getValueByName(const Text& fieldName);
    bool setValue(int32_t column, const Bytes& value);
    bool setValue(int32_t column, Bytes&& value);  // takes the bytes over
    bool setValueByName(const Text& fieldName, const Bytes& value);
    // Sets columns 1..min(fieldCount, values) of the current record.
    bool setRecord(const std::vector<Bytes>& values);
    bool renameField(const Text& oldName, const Text& newName);

    int32_t fieldIndex(const Text& fieldName);
    int32_t fieldCount() const;
    int32_t recordCount() const;
    Text fieldName(int32_t column);
    int32_t fieldType(int32_t column);
    int32_t fieldTypeByName(const Text& fieldName);

    // The stash: a packed image of the whole table, kept in memory only.
    bool stash();
    bool restoreStash();
    bool swapStash();
    void clearStash();

    // Drops the table; the current record, the stash and lastError stay.
    void close();

    bool isBof() const;
    bool isEof() const;
    bool isValidField(int32_t column) const;
    bool hasField(const Text& fieldName);
    bool isValidRecord(int32_t record) const;
    int32_t currentRecord() const;
    // Removes the current record; the records after it move up, so the
    // current record then names the one that followed.
    bool deleteRecord();
    bool find(const Bytes& value, int32_t column);
    bool findByName(const Bytes& value, const Text& fieldName);
    bool isCreated() const;
    // -1 unreadable or not a regular file, 1 plain database file, 2
    // enciphered, 0 anything else.
    int32_t probeFile(const FsPath& file) const;
    int32_t probeFile(const Text& path) const;

    void clearError();
    int32_t errorCode() const;
    Text errorText() const;

    // Rebuilds the field-name index over the names of columns 1..n and goes
    // to the first record.
    void buildFieldIndex(int32_t n);

    // The field-name index, slot by slot.
    const FieldNameIndex& nameIndex() const { return nameIndex_; }

    // Changes with every change to the cells and is never the same for two
    // different contents (stamps come from one counter of the process), so
    // a reader may keep a value it read together with the stamp and reuse it
    // while the stamp stays.
    uint64_t changeStamp() const { return changeStamp_; }

private:
    static uint64_t nextChangeStamp();
    void cellsChanged();  // drops the find index and takes a new stamp
    bool fail(int32_t code);
    size_t cellPos(int32_t record, int32_t column) const;
    bool currentValid() const;
    void loadTable(LoadedTable&& table);

    FieldNameIndex nameIndex_;       // nameKeys and nameColumns
    int32_t rowCount_ = 0;           // rows including the two header rows; 0: no table
    std::vector<Cell> blankRow_;     // one empty cell per field; its length is the field count
    std::vector<Cell> cells_;        // row-major, header rows first; copies share the bytes
    FindIndex finder_;               // dropped by every change to cells_
    int32_t currentRecord_ = 0;      // not kept within 1..recordCount by the store
    Bytes stashImage_;               // packed image kept by stash(); empty when none
    int32_t lastError_ = 0;          // code of the last failure; 0 when none
    uint64_t changeStamp_ = nextChangeStamp();
};

}  // namespace velmora
