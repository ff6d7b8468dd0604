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
#include <optional>
#include <vector>

#include "platform/text.h"
#include "store/table_image.h"

namespace velmora {

// The packed image of a table. nullopt when the image would not fit a 32-bit
// length. The image is streamed through the packer, so the result is the only
// large allocation; once the packed stream outgrows the image the attempt
// stops and the same buffer takes the image instead.
std::optional<Bytes> makePackedImage(int32_t rowCount, int32_t fieldCount, const std::vector<Bytes>& cells);

// Reads a packed image back into a table; nullopt when it is empty or damaged
// (a negative L, a packed stream that overruns L, falls short of it or ends
// inside a packet, or an image that TableImageReader refuses).
std::optional<LoadedTable> readPackedImage(const char* data, size_t n);

}  // namespace velmora
