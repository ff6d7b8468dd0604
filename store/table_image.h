#pragma once
// The table image: the whole table as one byte string, the payload of the
// database file and of the in-memory stash.
//
//   offset  size  content (integers are signed 32-bit little-endian)
//   0       4     row count, including the two header rows
//   4       4     field count C
//   8       4     cell count N, rows x C for a sound table
//   12      ...   N cells, row-major (C field names, C type codes, then each
//                 record's C cells); each cell is a 4-byte length n and n bytes
//
// Example: one field "A" of type 3 and no records is the 25 bytes
//   02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 41 04 00 00 00 03 00 00 00
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "store/cell.h"

namespace velmora {

inline constexpr size_t kTableImageHeaderSize = 12;

// Length of the image of these cells; nullopt when it does not fit the
// signed 32-bit length word that announces it.
std::optional<int32_t> tableImageLength(const std::vector<Cell>& cells);

// Produces the image piece by piece, so that it never has to exist whole.
// Refers to the cells; they must outlive the writer and stay unchanged.
class TableImageWriter {
public:
    TableImageWriter(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells);

    // Writes the next bytes of the image to dst, at most cap; returns how
    // many, 0 once the image is complete.
    size_t read(char* dst, size_t cap);

private:
    const std::vector<Cell>& cells_;
    char header_[kTableImageHeaderSize];
    size_t headerPos_ = 0;
    size_t cell_ = 0;
    size_t pos_ = 0;  // within the current cell: 0..3 the length word, then its bytes
};

// The whole image in one string.
Bytes tableImageOf(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells);

// A table read back from an image.
struct LoadedTable {
    int32_t rowCount = 0;
    int32_t fieldCount = 0;
    std::vector<Cell> cells;
};

// The most cells a table read from `storedBytes` bytes may have: one per
// stored byte, and never fewer than kCellFloor. Each cell costs memory of
// its own whatever its length (a packed image of empty cells is tiny), so a
// file of a few hundred kilobytes cannot ask for gigabytes; tables that
// people make stay far below (six cells a project, each stored with at
// least a length word).
inline constexpr uint64_t kCellFloor = uint64_t{1} << 20;
uint64_t cellBudgetFor(uint64_t storedBytes);

// Builds a table from the bytes of an image as they arrive, writing cell
// bytes straight into the cells. The image length is known in advance, and
// every count and length is checked against the bytes still to come before
// anything is allocated, so a damaged image costs no more memory than its
// own length. Refused: fewer than the three counts, a row count below 2, a
// field count below 1, a cell count other than rows x fields or above
// `maxCells`, a negative length, a cell cut off by the end of the image.
// Bytes after the last cell are ignored.
class TableImageReader {
public:
    TableImageReader(uint64_t imageLength, uint64_t maxCells);

    // Takes the next n bytes of the image, each XORed with mask. False once
    // the image is found damaged, or when more bytes arrive than announced.
    bool copy(const char* src, size_t n, uint8_t mask);
    // Takes n copies of one byte.
    bool fill(char value, size_t n);
    // True when the announced length has arrived and it held every cell.
    bool finish() const;
    LoadedTable take();

private:
    enum class Phase { Header, Length, Data, Trailing };

    template <class Put>
    bool consume(size_t n, Put put);
    bool headerDone();
    bool lengthDone();
    void nextCell();

    uint64_t left_;  // image bytes not yet received
    uint64_t maxCells_;
    Phase phase_ = Phase::Header;
    char scratch_[kTableImageHeaderSize];
    size_t have_ = 0;  // bytes in scratch_, or of the current cell's data
    size_t need_ = kTableImageHeaderSize;
    bool failed_ = false;
    LoadedTable table_;
    Bytes cell_;  // the cell being read; it joins the table once whole
    size_t cellCount_ = 0;
};

}  // namespace velmora
