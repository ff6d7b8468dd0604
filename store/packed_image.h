#pragma once
// The packed image: how a table image is kept in the database file and in
// the stash.
//
//   offset  size  content
//   0       4     L, the image length when packed; 0 when the image follows as it is
//   4       ...   L != 0: the run-length packed image, every byte XOR (L mod 256)
//                 L == 0: the table image itself
//
// The packed form is used unless it would be longer than the image, i.e.
// when 4 + packed length <= L.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "store/table_image.h"

namespace velmora {

// What the packed image of a table will be: its image length L and whether
// the packed form pays. Found by one packing pass that keeps nothing but the
// count, and that stops as soon as the packed stream outgrows the image.
struct PackedImagePlan {
    int32_t imageLength = 0;
    bool packed = false;
    uint64_t size = 0;  // bytes of the whole packed image, length word included
};

// nullopt when the image would not fit a 32-bit length.
std::optional<PackedImagePlan> planPackedImage(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells);

// Produces the packed image that `plan` describes, piece by piece: `sink`
// gets each piece as (char*, size_t), may change its bytes in place (to
// encipher them), and returns false to stop, which makes this return false.
// Nothing of the image's size is held in memory.
using PackedImageSink = std::function<bool(char* piece, size_t size)>;
bool streamPackedImage(const PackedImagePlan& plan, int32_t rowCount, int32_t fieldCount,
                       const std::vector<Cell>& cells, const PackedImageSink& sink);

// The whole packed image in one string of exactly its size.
std::optional<Bytes> makePackedImage(int32_t rowCount, int32_t fieldCount, const std::vector<Cell>& cells);

// Supplies the bytes of a packed image in pieces.
class PackedImageSource {
public:
    virtual ~PackedImageSource() = default;
    // Reads up to cap bytes into dst: the count, 0 at the end, -1 on an error.
    virtual ptrdiff_t read(char* dst, size_t cap) = 0;
};

// Reads a packed image of `size` bytes back into a table, piece by piece, so
// that only the table itself takes memory of its size. nullopt when it is
// empty or damaged (a negative L, a packed stream that overruns L, falls
// short of it or ends inside a packet, an image that TableImageReader
// refuses) or the source fails.
std::optional<LoadedTable> readPackedImage(PackedImageSource& source, uint64_t size);

// The same for an image held in memory.
std::optional<LoadedTable> readPackedImage(const char* data, size_t n);

}  // namespace velmora
