/*
 * Holds a table in memory as one row-major vector of cells: row 0 holds the field names, row 1
 * their type codes as 4-byte little-endian words, and records start at row 2. rowCount_ counts all
 * rows, so 2 means created with no records and 0 means closed. The field count is the size of
 * blankRow_, a row of empty cells copied in for each new record. Every change to the cells calls
 * cellsChanged, and every load rebuilds the name index and moves to record 1. Failures return
 * false or a neutral value and leave the code in lastError_, which a later success does not reset.
 */
#include "store/mem_database.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <stdexcept>

#include "store/database_file.h"
#include "store/le32.h"
#include "store/packed_image.h"
#include "store/store_error.h"

namespace velmora {

// The counter is shared by every MemDatabase in the process and is atomic, so stamps drawn on
// different tables and threads are distinct.
uint64_t MemDatabase::nextChangeStamp() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

void MemDatabase::cellsChanged() {
    finder_.invalidate();
    changeStamp_ = nextChangeStamp();
}

bool MemDatabase::fail(int32_t code) {
    lastError_ = code;
    return false;
}

// Example: with 3 fields, record 1, column 2 is at (1 + 1) * 3 + 2 - 1 = 7, the second cell of the
// first row after the two header rows.
size_t MemDatabase::cellPos(int32_t record, int32_t column) const {
    return (static_cast<size_t>(record) + 1) * blankRow_.size() + static_cast<size_t>(column) - 1;
}

bool MemDatabase::currentValid() const {
    return isValidRecord(currentRecord_);
}

bool MemDatabase::create(const std::vector<FieldDescriptor>& fields) {
    if (fields.empty()) return fail(kErrNoSuchField);
    const size_t n = fields.size();
    // Only the two header rows are built; the old table is replaced whole, records included.
    std::vector<Cell> cells(2 * n);
    for (size_t c = 0; c < n; ++c) {
        cells[c] = Cell(fields[c].name);
        Bytes type(4, '\0');
        putLe32(type.data(), fields[c].type);
        cells[n + c] = Cell(std::move(type));
    }
    cells_ = std::move(cells);
    cellsChanged();
    blankRow_.assign(n, Cell());
    rowCount_ = 2;
    buildFieldIndex(static_cast<int32_t>(n));
    return true;
}

// The table's row count, field count and cells are taken as the reader produced them. cellsChanged
// drops the find index, whose views pointed into the replaced cells.
void MemDatabase::loadTable(LoadedTable&& table) {
    rowCount_ = table.rowCount;
    cells_ = std::move(table.cells);
    cellsChanged();
    blankRow_.assign(static_cast<size_t>(table.fieldCount), Cell());
    buildFieldIndex(table.fieldCount);
}

bool MemDatabase::open(const Text& path, const Text& password) {
    LoadedTable table;
    int32_t code = readDatabaseFile(path, password, table);
    // Nothing is changed before this return, so a refused file leaves the previous table in place
    // with only the error recorded.
    if (code != kErrNone) return fail(code);
    loadTable(std::move(table));
    return true;
}

bool MemDatabase::open(const FsPath& file, const Text& password) {
    LoadedTable table;
    int32_t code = readDatabaseFile(file, password, table);
    if (code != kErrNone) return fail(code);
    loadTable(std::move(table));
    return true;
}

bool MemDatabase::open(const FileAt& file, const Text& password) {
    LoadedTable table;
    int32_t code = readDatabaseFile(file, password, table);
    if (code != kErrNone) return fail(code);
    loadTable(std::move(table));
    return true;
}

bool MemDatabase::save(const FileAt& file, const Text& password) {
    int32_t code = writeDatabaseFile(file, password, rowCount_, fieldCount(), cells_);
    if (code != kErrNone) return fail(code);
    return true;
}

bool MemDatabase::save(const Text& path, const Text& password) {
    int32_t code = writeDatabaseFile(path, password, rowCount_, fieldCount(), cells_);
    if (code != kErrNone) return fail(code);
    return true;
}

bool MemDatabase::save(const FsPath& file, const Text& password) {
    int32_t code = writeDatabaseFile(file, password, rowCount_, fieldCount(), cells_);
    if (code != kErrNone) return fail(code);
    return true;
}

void MemDatabase::goFirst() {
    currentRecord_ = 1;
}

int32_t MemDatabase::goLast() {
    currentRecord_ = recordCount();
    return currentRecord_;
}

bool MemDatabase::addRecord(const std::vector<Bytes>& values) {
    return appendBlank() && setRecord(values);
}

bool MemDatabase::appendBlank() {
    // A closed or never-created table (rowCount_ 0) is refused. Otherwise the appended blank
    // record becomes the current one.
    if (rowCount_ <= 1) return fail(kErrNotCreated);
    cells_.insert(cells_.end(), blankRow_.begin(), blankRow_.end());
    cellsChanged();
    ++rowCount_;
    currentRecord_ = recordCount();
    return true;
}

void MemDatabase::skip(int32_t count) {
    // Wraps like the 32-bit counter it is rather than overflowing.
    currentRecord_ = static_cast<int32_t>(static_cast<uint32_t>(currentRecord_) + static_cast<uint32_t>(count));
}

void MemDatabase::goTo(int32_t record) {
    currentRecord_ = record;
}

// A failure returns empty bytes, which look like an empty cell. Because success does not reset
// lastError_, a caller must call clearError beforehand to tell the two apart by errorCode.
Bytes MemDatabase::getValue(int32_t column) {
    if (!isValidField(column) || !currentValid()) {
        fail(kErrNoFieldOrRecord);
        return {};
    }
    return cells_[cellPos(currentRecord_, column)].bytes();
}

std::shared_ptr<const Bytes> MemDatabase::getShared(int32_t column) {
    if (!isValidField(column) || !currentValid()) {
        fail(kErrNoFieldOrRecord);
        return nullptr;
    }
    return cells_[cellPos(currentRecord_, column)].shared();
}

Bytes MemDatabase::getValueByName(const Text& fieldName) {
    return getValue(fieldIndex(fieldName));
}

bool MemDatabase::setValue(int32_t column, const Bytes& value) {
    return setValue(column, Bytes(value));
}

bool MemDatabase::setValue(int32_t column, Bytes&& value) {
    if (!isValidField(column) || !currentValid()) return fail(kErrNoFieldOrRecord);
    cells_[cellPos(currentRecord_, column)] = Cell(std::move(value));
    cellsChanged();
    return true;
}

bool MemDatabase::setValueByName(const Text& fieldName, const Bytes& value) {
    return setValue(fieldIndex(fieldName), value);
}

// Values beyond the field count are ignored, and columns without a value keep their cells.
// Example: with 3 fields, {"a"} sets only column 1.
bool MemDatabase::setRecord(const std::vector<Bytes>& values) {
    if (values.empty() || !currentValid()) return fail(kErrNoRecordData);
    const size_t n = std::min(blankRow_.size(), values.size());
    for (size_t c = 0; c < n; ++c) cells_[cellPos(currentRecord_, static_cast<int32_t>(c + 1))] = Cell(values[c]);
    cellsChanged();
    return true;
}

// fieldIndex and rename start from the same hash home and walk the same probe sequence, so with
// duplicate names both reach the same slot. Updating both the index slot and the header cell keeps
// lookup and fieldName in agreement.
bool MemDatabase::renameField(const Text& oldName, const Text& newName) {
    const int32_t column = fieldIndex(oldName);
    if (!isValidField(column) || newName.empty()) return fail(kErrBadFieldName);
    if (!nameIndex_.rename(oldName, newName)) return fail(kErrNoSuchField);
    cells_[static_cast<size_t>(column) - 1] = Cell(newName);
    cellsChanged();
    return true;
}

// The 0 returned for an unknown name fails isValidField. The ByName methods therefore fail in the
// method they forward to, whose code then replaces kErrNoSuchField.
int32_t MemDatabase::fieldIndex(const Text& fieldName) {
    const int32_t column = nameIndex_.lookup(fieldName);
    if (column == 0) fail(kErrNoSuchField);
    return column;
}

int32_t MemDatabase::fieldCount() const {
    return static_cast<int32_t>(blankRow_.size());
}

// Without the check, a closed table (rowCount_ 0) would report -2 records.
int32_t MemDatabase::recordCount() const {
    return rowCount_ > 1 ? rowCount_ - 2 : 0;
}

Text MemDatabase::fieldName(int32_t column) {
    if (!isValidField(column)) {
        fail(kErrNoSuchField);
        return {};
    }
    return cells_[static_cast<size_t>(column) - 1].bytes();
}

int32_t MemDatabase::fieldType(int32_t column) {
    if (!isValidField(column)) {
        fail(kErrNoSuchField);
        return 0;
    }
    // A type cell of a foreign file may be shorter than 4 bytes; the missing
    // bytes read as zero rather than beyond the cell.
    const Bytes& cell = cells_[blankRow_.size() + static_cast<size_t>(column) - 1].bytes();
    char word[4] = {0, 0, 0, 0};
    cell.copy(word, 4);
    return getLe32(word);
}

int32_t MemDatabase::fieldTypeByName(const Text& fieldName) {
    return fieldType(fieldIndex(fieldName));
}

// The stash is a packed copy of the whole table kept in memory. Allocation failures become
// kErrCannotBuild instead of escaping, and the previous stash is kept unless a new image is built.
bool MemDatabase::stash() {
    if (cells_.empty()) return fail(kErrCannotBuild);
    std::optional<Bytes> image;
    try {
        image = makePackedImage(rowCount_, fieldCount(), cells_);
    } catch (const std::bad_alloc&) {
        return fail(kErrCannotBuild);
    } catch (const std::length_error&) {
        return fail(kErrCannotBuild);
    }
    if (!image) return fail(kErrCannotBuild);
    stashImage_ = std::move(*image);
    return true;
}

// The stash is not consumed, so the same image can be restored more than once.
bool MemDatabase::restoreStash() {
    std::optional<LoadedTable> table;
    try {
        table = readPackedImage(stashImage_.data(), stashImage_.size());
    } catch (const std::bad_alloc&) {
        return fail(kErrCannotLoad);
    }
    // A refused image leaves the table as it was, as open does.
    if (!table) return fail(kErrCannotLoad);
    loadTable(std::move(*table));
    return true;
}

// The current table's image is built first, then the stash is loaded, and only then does the built
// image become the stash. On any failure, both the table and the stash are left as they were.
bool MemDatabase::swapStash() {
    std::optional<Bytes> image;
    if (!cells_.empty()) {
        try {
            image = makePackedImage(rowCount_, fieldCount(), cells_);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    if (!image) return fail(kErrEmptyStash);
    if (!restoreStash()) return false;
    stashImage_ = std::move(*image);
    return true;
}

void MemDatabase::clearStash() {
    stashImage_.clear();
}

// With rowCount_ 0, isCreated is false and appendBlank refuses. currentRecord_ keeps its value,
// but no record is valid because recordCount is 0. The stash is kept.
void MemDatabase::close() {
    rowCount_ = 0;
    nameIndex_.clear();
    blankRow_.clear();
    cells_.clear();
    cellsChanged();
}

bool MemDatabase::isBof() const {
    return currentRecord_ <= 0;
}

bool MemDatabase::isEof() const {
    return currentRecord_ > recordCount();
}

bool MemDatabase::isValidField(int32_t column) const {
    return column >= 1 && column <= fieldCount();
}

bool MemDatabase::hasField(const Text& fieldName) {
    return isValidField(fieldIndex(fieldName));
}

bool MemDatabase::isValidRecord(int32_t record) const {
    return record >= 1 && record <= recordCount();
}

int32_t MemDatabase::currentRecord() const {
    return currentRecord_;
}

// currentRecord_ keeps its number, which now names the record that followed. When the last record
// is deleted, it points past the end, which isEof reports.
bool MemDatabase::deleteRecord() {
    if (!currentValid()) return fail(kErrNoCurrentRecord);
    const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(cellPos(currentRecord_, 1));
    cells_.erase(first, first + static_cast<std::ptrdiff_t>(blankRow_.size()));
    cellsChanged();
    --rowCount_;
    return true;
}

// The row width passed to FindIndex is the field count. Only a hit moves the current record, and a
// miss leaves it where it was.
bool MemDatabase::find(const Bytes& value, int32_t column) {
    if (!isValidField(column)) return fail(kErrNoSuchField);
    const int32_t r = finder_.find(cells_, blankRow_.size(), recordCount(), column, value);
    if (r == 0) return fail(kErrRecordNotFound);
    currentRecord_ = r;
    return true;
}

bool MemDatabase::findByName(const Bytes& value, const Text& fieldName) {
    return find(value, fieldIndex(fieldName));
}

bool MemDatabase::isCreated() const {
    return rowCount_ > 1;
}

int32_t MemDatabase::probeFile(const Text& path) const {
    return probeDatabaseFile(path);
}

int32_t MemDatabase::probeFile(const FsPath& file) const {
    return probeDatabaseFile(file);
}

void MemDatabase::clearError() {
    lastError_ = 0;
}

int32_t MemDatabase::errorCode() const {
    return lastError_;
}

Text MemDatabase::errorText() const {
    return storeErrorText(lastError_);
}

// Names are read back from row 0 through fieldName, which accepts a column only once blankRow_ has
// the new field count. For this reason create and loadTable size blankRow_ before calling this.
void MemDatabase::buildFieldIndex(int32_t n) {
    std::vector<Text> names;
    if (n > 0) {
        names.reserve(static_cast<size_t>(n));
        for (int32_t c = 1; c <= n; ++c) names.push_back(fieldName(c));
    }
    nameIndex_.build(names);
    goFirst();
}

}  // namespace velmora
