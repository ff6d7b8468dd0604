/*
 * Gives each test an empty drive root. SetUp makes a unique folder below VELMORA_TEST_TMP, or
 * below the system temp folder, and points XDG_DATA_HOME at it. TearDown puts the old variable
 * back and removes the folder, ignoring errors.
 */
#include "config/tests/scratch_drive.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::testing {

namespace fs = std::filesystem;

void ScratchDrive::SetUp() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) savedXdg_ = v;
    const char* base = std::getenv("VELMORA_TEST_TMP");
    fs::path parent = base ? base : fs::temp_directory_path().string();
    fs::create_directories(parent);
    scratch_ = (parent / "config-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so scratch_ ends up naming the folder it made.
    ASSERT_NE(mkdtemp(scratch_.data()), nullptr);
    setenv("XDG_DATA_HOME", scratch_.c_str(), 1);
    root_ = scratch_ + "/velmora-update-server/";
}

void ScratchDrive::TearDown() {
    if (savedXdg_) setenv("XDG_DATA_HOME", savedXdg_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

std::string ScratchDrive::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A missing file copies nothing and reads as an empty string.
    s << in.rdbuf();
    return s.str();
}

void ScratchDrive::writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace velmora::testing
