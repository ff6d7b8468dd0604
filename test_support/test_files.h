#pragma once
// Whole files for tests: what a file holds now, and a file written anew.
#include <filesystem>
#include <string>

namespace velmora {

// The file's bytes; empty when it cannot be read.
std::string fileBytes(const std::filesystem::path& file);
// Replaces the file's content with `bytes` (binary).
void writeFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace velmora
