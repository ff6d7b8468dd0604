/*
 * Turns a table into the image byte layout and reads it back. The writer emits the header, then
 * each cell's length word and bytes, over as many read calls as the caller makes, keeping its
 * place in headerPos_, cell_ and pos_. The reader is a phase machine. consume routes bytes from
 * copy or fill into the header scratch, a length word or the current cell, while headerDone,
 * lengthDone and nextCell check the counts and switch phases. finish tells whether the table
 * handed out by take is complete.
 */
#include "store/table_image.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store/le32.h"
#include "store/rle_codec.h"

namespace velmora {

// Sums in 64 bits so that going past the 32-bit limit is caught. Each cell adds its 4-byte length
// word: cells "A" and a 4-byte type give 12+5+8=25.
std::optional<int32_t> tableImageLength(const std::vector<Cell>& cells) {
    uint64_t total = kTableImageHeaderSize;
    for (const Cell& c : cells) {
        if (c.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        total += 4 + c.size();
        if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    }
    return static_cast<int32_t>(total);
}

TableImageWriter::TableImageWriter(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells)
    : cells_(cells) {
    putLe32(header_, rowCount);
    putLe32(header_ + 4, fieldCount);
    putLe32(header_ + 8, static_cast<int32_t>(cells.size()));
}

// Any call may stop inside the header, a length word or cell data and resume there on the next
// call, so even a cap of 1 makes progress.
size_t TableImageWriter::read(char* dst, size_t cap) {
    size_t done = 0;
    while (done < cap) {
        if (headerPos_ < kTableImageHeaderSize) {
            size_t take = std::min(kTableImageHeaderSize - headerPos_, cap - done);
            std::memcpy(dst + done, header_ + headerPos_, take);
            headerPos_ += take;
            done += take;
            continue;
        }
        if (cell_ >= cells_.size()) break;
        const Cell& c = cells_[cell_];
        if (pos_ < 4) {
            char len[4];
            // The length word is rebuilt on every call and copied from offset pos_, which lets one
            // word be split across calls.
            putLe32(len, static_cast<int32_t>(c.size()));
            size_t take = std::min(4 - pos_, cap - done);
            std::memcpy(dst + done, len + pos_, take);
            pos_ += take;
            done += take;
        } else {
            size_t take = std::min(c.size() - (pos_ - 4), cap - done);
            std::memcpy(dst + done, c.data() + (pos_ - 4), take);
            pos_ += take;
            done += take;
        }
        // An empty cell meets this test as soon as its length word is done (pos_ 4 equals 4+0), so
        // it never enters the data branch.
        if (pos_ == 4 + c.size()) {
            ++cell_;
            pos_ = 0;
        }
    }
    return done;
}

// The buffer is sized to the whole image, so one read call fills it completely.
Bytes tableImageOf(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells) {
    uint64_t total = kTableImageHeaderSize;
    for (const Cell& c : cells) total += 4 + c.size();
    Bytes image;
    image.resize(total);
    TableImageWriter writer(rowCount, fieldCount, cells);
    writer.read(image.data(), image.size());
    return image;
}

// For example, 500 stored bytes give 2^20 cells, and 3,000,000 stored bytes give 3,000,000.
uint64_t cellBudgetFor(uint64_t storedBytes) { return std::max(kCellFloor, storedBytes); }

TableImageReader::TableImageReader(uint64_t imageLength, uint64_t maxCells)
    : left_(imageLength), maxCells_(maxCells) {}

template <class Put>
bool TableImageReader::consume(size_t n, Put put) {
    if (failed_) return false;
    // More bytes than announced fail the reader for good, before any of them is written.
    if (n > left_) {
        failed_ = true;
        return false;
    }
    while (n > 0) {
        size_t take;
        switch (phase_) {
            case Phase::Header:
            case Phase::Length:
                take = std::min(n, need_ - have_);
                put(scratch_ + have_, take);
                have_ += take;
                left_ -= take;
                // A full scratch triggers the header or length check. A refusal sets failed_, so
                // every later call returns false.
                if (have_ == need_ && !(phase_ == Phase::Header ? headerDone() : lengthDone())) {
                    failed_ = true;
                    return false;
                }
                break;
            case Phase::Data: {
                Bytes& cell = cell_;
                take = std::min(n, cell.size() - have_);
                put(cell.data() + have_, take);
                have_ += take;
                left_ -= take;
                if (have_ == cell.size()) nextCell();
                break;
            }
            case Phase::Trailing:
            default:
                // Bytes after the last cell carry nothing; they are skipped.
                put(nullptr, n);
                take = n;
                left_ -= take;
                break;
        }
        n -= take;
    }
    return true;
}

bool TableImageReader::headerDone() {
    int32_t rows = getLe32(scratch_);
    int32_t fields = getLe32(scratch_ + 4);
    int32_t count = getLe32(scratch_ + 8);
    if (rows < 2 || fields < 1 || count < 0) return false;
    // The product is taken in 64 bits so that counts like 1,000,000,000 fields cannot overflow.
    // Because rows is at least 2 and fields at least 1, count is always at least 2.
    if (static_cast<int64_t>(rows) * fields != count) return false;
    // Every cell takes at least its 4-byte length word, and memory of its own.
    if (static_cast<uint64_t>(count) * 4 > left_ || static_cast<uint64_t>(count) > maxCells_) return false;
    table_.rowCount = rows;
    table_.fieldCount = fields;
    cellCount_ = static_cast<size_t>(count);
    table_.cells.reserve(cellCount_);
    phase_ = Phase::Length;
    have_ = 0;
    need_ = 4;
    return true;
}

bool TableImageReader::lengthDone() {
    int32_t len = getLe32(scratch_);
    // left_ counts the image bytes still to come, so a cell cut off by the
    // end of the image is refused before its buffer is allocated.
    if (len < 0 || static_cast<uint64_t>(len) > left_) return false;
    // A zero length finishes the cell at once, since no data bytes will arrive to trigger
    // nextCell.
    cell_.assign(static_cast<size_t>(len), '\0');
    have_ = 0;
    if (len == 0) nextCell();
    else phase_ = Phase::Data;
    return true;
}

void TableImageReader::nextCell() {
    table_.cells.emplace_back(std::move(cell_));
    // cell_ is reset after the move so that the next cell starts from an empty string.
    cell_ = Bytes();
    have_ = 0;
    if (table_.cells.size() == cellCount_) {
        phase_ = Phase::Trailing;
    } else {
        phase_ = Phase::Length;
        need_ = 4;
    }
}

bool TableImageReader::copy(const char* src, size_t n, uint8_t mask) {
    return consume(n, [&src, mask](char* dst, size_t k) {
        if (dst != nullptr) {
            std::memcpy(dst, src, k);
            xorBytes(dst, k, mask);
        }
        src += k;
    });
}

bool TableImageReader::fill(char value, size_t n) {
    return consume(n, [value](char* dst, size_t k) {
        if (dst != nullptr) std::memset(dst, static_cast<unsigned char>(value), k);
    });
}

bool TableImageReader::finish() const {
    // The phase must have reached Trailing, so an image that ends after its header or inside a
    // cell fails.
    return !failed_ && left_ == 0 && phase_ == Phase::Trailing;
}

LoadedTable TableImageReader::take() {
    return std::move(table_);
}

}  // namespace velmora
