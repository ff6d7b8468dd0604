/*
 * Creates a unique folder under VELMORA_TEST_TMP or the system temporary folder; if mkdtemp fails,
 * path_ stays empty and the destructor removes nothing.
 */
#include "test_support/temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace velmora {

TempDir::TempDir() {
    const char* base = std::getenv("VELMORA_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string pattern = (root / "app-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace velmora
