#include "app/foreign_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.h"

namespace velmora {
namespace {

// Who owns the settings file decides whether root takes a path to write
// from it; other users always may (they write only what they could anyway).
TEST(ForeignSettings, RootTakesWritePathsOnlyFromItsOwnFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    TempDir dir;
    const auto own = dir.path() / "own.ini";
    const auto foreign = dir.path() / "foreign.ini";
    const auto link = dir.path() / "link.ini";
    std::ofstream(own) << "[x]\n";
    std::ofstream(foreign) << "[x]\n";
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::filesystem::create_symlink(own, link);

    struct Case {
        std::filesystem::path file;
        uid_t euid;
        bool refused;
    } cases[] = {
        {own, 0, false},
        {foreign, 0, true},
        {link, 0, true},
        {dir.path() / "missing.ini", 0, false},
        {foreign, 65534, false},
        {own, 1000, false},
    };
    for (const Case& c : cases) {
        const std::string why = foreignSettingsRefusal(FsPath(c.file.string()), c.euid);
        EXPECT_EQ(!why.empty(), c.refused) << c.file << " euid " << c.euid << ": " << why;
        if (c.refused) {
            EXPECT_NE(why.find(c.file.string()), std::string::npos) << why;
        }
    }
}

}  // namespace
}  // namespace velmora
