/*
 * Reads a whole file into a string and overwrites a file with given bytes, both in binary mode
 * through standard streams.
 */
#include "test_support/test_files.h"

#include <fstream>
#include <iterator>

namespace velmora {

std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

}  // namespace velmora
