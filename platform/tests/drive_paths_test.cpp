/*
 * Tests how drive-C Windows paths, given as GBK bytes, map to UTF-8 local paths below a per-user
 * data root, and how the drive helpers create folders, check paths and write files there. The
 * fixture points XDG_DATA_HOME into a fresh mkdtemp folder, so every test starts with a root that
 * does not exist yet, and removes that folder afterwards. EnvGuard puts back whatever environment
 * variable a test changes.
 */
#include "platform/drive_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/text_codec.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // The value is copied at once because the pointer from getenv need not stay valid after a
    // later setenv; an unset variable leaves saved_ empty, so the destructor unsets it instead of
    // setting an empty string.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvGuard() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// mkdtemp fills in the six X characters in place, which is why pattern.data() is passed; an empty
// result means creation failed, and SetUp asserts against it.
std::string makeScratchFolder() {
    const char* base = std::getenv("VELMORA_TEST_TMP");
    fs::path parent = base ? base : fs::temp_directory_path().string();
    fs::create_directories(parent);
    std::string pattern = (parent / "drive-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// XDG_DATA_HOME points into a fresh scratch folder; the drive root below it
// does not exist until something creates it.
class DrivePathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = makeScratchFolder();
        ASSERT_FALSE(scratch_.empty());
        setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
        root_ = scratch_ + "/data/velmora-update-server/";
    }
    void TearDown() override { fs::remove_all(scratch_); }

    // Constructed before SetUp runs, so it saves the caller's XDG_DATA_HOME before SetUp
    // overwrites it, and restores it when the fixture is destroyed.
    EnvGuard xdg_{"XDG_DATA_HOME"};
    std::string scratch_;
    std::string root_;
};

TEST_F(DrivePathsTest, MapsDriveCPathsBelowTheRoot) {
    ASSERT_EQ(driveRoot(), root_);
    // A GBK character whose second byte is 0x5C, the byte of a backslash.
    const std::string trail5C = "\x81\x5C";
    // The strict decode accepts the pair as one character, so the mapping below must keep its 0x5C
    // byte inside the name rather than turn it into a slash.
    ASSERT_TRUE(gbkToUtf8Strict(trail5C).has_value());

    struct Case {
        std::string windows;
        std::string local;
    };
    // The drive letter matches in either case, both separators become '/', a trailing separator
    // stays, a bare drive maps to the root, and paths without a drive are converted in place, not
    // moved under the root.
    const Case cases[] = {
        {"C:\\To configure\\" + utf8ToGbk("自动更新服务器") + "\\pz.ini.ini",
         root_ + "To configure/自动更新服务器/pz.ini.ini"},
        {"c:\\log\\" + utf8ToGbk("说明.txt"), root_ + "log/说明.txt"},
        {"C:\\To configure\\", root_ + "To configure/"},
        {"C:\\", root_},
        {"c:", root_},
        {"C:/a\\b/c", root_ + "a/b/c"},
        {"C:\\a\\" + trail5C + "\\b", root_ + "a/" + gbkToUtf8(trail5C) + "/b"},
        {"/srv/x\\y", "/srv/x/y"},
        {"rel\\" + utf8ToGbk("说明"), "rel/说明"},
    };
    for (const Case& c : cases) EXPECT_EQ(localPath(c.windows).value_or("<none>"), c.local) << c.local;

    EXPECT_FALSE(localPath("D:\\data").has_value());
    EXPECT_FALSE(driveIsDirectory("D:\\"));
    EXPECT_FALSE(driveCreateDirectory("D:\\new\\"));
}

TEST_F(DrivePathsTest, RootFallsBackToHomeWhenXdgIsUnsetOrRelative) {
    EnvGuard home("HOME");
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(driveRoot(), "/home/someone/.local/share/velmora-update-server/");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(driveRoot(), "/home/someone/.local/share/velmora-update-server/");
    setenv("XDG_DATA_HOME", "/x/y/", 1);
    EXPECT_EQ(driveRoot(), "/x/y/velmora-update-server/");
}

// Creation makes exactly one missing level, plus the root when it is absent: a repeat create
// fails, and so does a folder whose parent is missing, without making that parent.
TEST_F(DrivePathsTest, CreatesOneLevelAndTheMissingRoot) {
    ASSERT_FALSE(fs::exists(root_));
    EXPECT_FALSE(driveIsDirectory("C:\\To configure\\"));
    EXPECT_TRUE(driveCreateDirectory("C:\\To configure\\"));
    EXPECT_TRUE(fs::is_directory(root_ + "To configure"));
    EXPECT_TRUE(driveIsDirectory("C:\\To configure\\"));
    EXPECT_TRUE(driveIsDirectory("C:\\To configure"));

    EXPECT_FALSE(driveCreateDirectory("C:\\To configure\\")) << "exists already";
    EXPECT_FALSE(driveCreateDirectory("C:\\missing\\child\\")) << "one level only";
    EXPECT_FALSE(fs::exists(root_ + "missing"));

    // A folder off drive C is made where it is named; the root is not touched.
    fs::remove_all(root_);
    EXPECT_TRUE(driveCreateDirectory(scratch_ + "/plain"));
    EXPECT_TRUE(fs::is_directory(scratch_ + "/plain"));
    EXPECT_FALSE(fs::exists(root_));
    ASSERT_TRUE(driveCreateDirectory("C:\\To configure\\"));

    const std::string app = "C:\\To configure\\" + utf8ToGbk("自动更新服务器");
    EXPECT_TRUE(driveCreateDirectory(app));
    EXPECT_TRUE(fs::is_directory(root_ + "To configure/自动更新服务器"));
}

// Writing a file needs the root but does not make it; once the root exists, a file there blocks a
// folder or a file below the same name.
TEST_F(DrivePathsTest, FileInTheFolderPlaceBlocksCreation) {
    EXPECT_FALSE(driveWriteFile("C:\\blocked", "x")) << "root does not exist yet";
    ASSERT_TRUE(driveCreateDirectory("C:\\log\\"));
    ASSERT_TRUE(driveWriteFile("C:\\blocked", "x"));
    EXPECT_TRUE(driveExists("C:\\blocked"));
    EXPECT_FALSE(driveIsDirectory("C:\\blocked"));
    EXPECT_FALSE(driveCreateDirectory("C:\\blocked\\"));
    EXPECT_FALSE(driveWriteFile("C:\\blocked\\inner.txt", "y"));
}

// Each write replaces the whole file: a shorter write leaves no tail of the earlier bytes, and an
// empty write still leaves the file in place.
TEST_F(DrivePathsTest, WriteFileReplacesTheWholeContent) {
    ASSERT_TRUE(driveCreateDirectory("C:\\log\\"));
    const std::string path = "c:\\log\\" + utf8ToGbk("说明.txt");
    const std::string bytes = utf8ToGbk("本目录") + std::string("\0\r\n", 3);
    ASSERT_TRUE(driveWriteFile(path, bytes));
    EXPECT_EQ(readFile(root_ + "log/说明.txt"), bytes);
    ASSERT_TRUE(driveWriteFile(path, "ab"));
    EXPECT_EQ(readFile(root_ + "log/说明.txt"), "ab");
    ASSERT_TRUE(driveWriteFile(path, ""));
    EXPECT_TRUE(driveExists(path));
    EXPECT_EQ(readFile(root_ + "log/说明.txt"), "");
}

}  // namespace
}  // namespace velmora
