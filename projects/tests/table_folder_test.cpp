// The table folder clears what crashed saves left: every time it is asked,
// not only the first time one TableFolder looks (a listing must not use up
// the folder descriptor's read position), and never the table itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "projects/table_folder.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(TableFolderTest, LeftoversAreFoundAtEveryLook) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "t";
    fs::create_directories(folder);
    std::ofstream(folder / "sjk.dll") << "table";
    std::string error;
    std::unique_ptr<TableFolder> at = TableFolder::open(tmp.path().string(), {"t"}, "sjk.dll", false, &error);
    ASSERT_TRUE(at) << error;
    ASSERT_TRUE(at->examineTable(&error)) << error;
    for (const char* leftover : {"sjk.dll.tmp-AAAAAA", "sjk.dll.tmp-BBBBBB", "sjk.dll.tmp-CCCCCC"}) {
        std::ofstream(folder / leftover) << "half a save";
        EXPECT_EQ(at->removeLeftoverTemporaries(), 1) << leftover;
        EXPECT_FALSE(fs::exists(folder / leftover)) << leftover;
    }
    EXPECT_TRUE(fs::exists(folder / "sjk.dll"));
}

}  // namespace
}  // namespace velmora
