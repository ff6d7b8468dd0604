// Opening a request's file below the public folder must never open a file
// outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "service/range_request.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class PublicPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        pub_ = tmp_.path() / "public";
        fs::create_directories(pub_ / "files");
        write(pub_ / "files" / "app.zip", "zip");
        write(pub_ / "a b.txt", "space");
        write(tmp_.path() / "secret.txt", "secret");
        fs::create_symlink(tmp_.path() / "secret.txt", pub_ / "out.txt");
        fs::create_symlink(pub_ / "files" / "app.zip", pub_ / "in.zip");
        fs::create_directory_symlink(tmp_.path(), pub_ / "up");
        fs::create_symlink("files/app.zip", pub_ / "rel.zip");
        fs::create_symlink("../secret.txt", pub_ / "relout.txt");
        // A sibling whose name begins with the public folder's: its files
        // are outside all the same.
        fs::create_directory(tmp_.path() / "public-x");
        write(tmp_.path() / "public-x" / "secret.txt", "sibling");
        fs::create_symlink(tmp_.path() / "public-x" / "secret.txt", pub_ / "sibling.txt");
        fs::create_symlink("../public-x/secret.txt", pub_ / "relsibling.txt");
        fs::create_directory_symlink(tmp_.path() / "public-x", pub_ / "siblingdir");
    }
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

    TempDir tmp_;
    fs::path pub_;
};

// The content of the file a target opens, or "<refused>".
std::string opened(const fs::path& publicDir, const std::string& target) {
    std::optional<PublicFile> file = openPublicFile(publicDir.string(), target);
    if (!file) return "<refused>";
    char buf[64];
    const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    return n < 0 ? "<unreadable>" : std::string(buf, static_cast<size_t>(n));
}

TEST_F(PublicPathTest, OpensFilesInsideAndRefusesEverythingElse) {
    struct Case {
        std::string target;
        std::string want;  // the file's content, or "<refused>"
    };
    const std::vector<Case> cases = {
        {"/files/app.zip", "zip"},
        {"/files%2Fapp.zip", "zip"},
        {"/a%20b.txt", "space"},
        {"/in.zip", "zip"},        // an absolute link that stays inside
        {"/rel.zip", "zip"},       // a relative one
        {"/files/./app.zip", "zip"},
        {"/../secret.txt", "<refused>"},
        {"/files/../../secret.txt", "<refused>"},
        {"/%2e%2e/secret.txt", "<refused>"},
        {"/%2E%2E%2Fsecret.txt", "<refused>"},
        {"/..", "<refused>"},
        {"/files/..", "<refused>"},
        {"/" + tmp_.path().string() + "/secret.txt", "<refused>"},   // "//tmp/..." absolute
        {"/%2F" + tmp_.path().string().substr(1) + "/secret.txt", "<refused>"},
        {"/files\\app.zip", "<refused>"},
        {"/files%5capp.zip", "<refused>"},
        {"/files/app.zip%00.txt", "<refused>"},
        {"/C:/secret.txt", "<refused>"},
        {"/out.txt", "<refused>"},      // link pointing outside
        {"/relout.txt", "<refused>"},   // relative link pointing outside
        {"/up/secret.txt", "<refused>"},  // directory link pointing outside
        {"/sibling.txt", "<refused>"},      // links into a folder named like the public one
        {"/relsibling.txt", "<refused>"},
        {"/siblingdir/secret.txt", "<refused>"},
        {"/missing.zip", "<refused>"},
        {"/files", "<refused>"},        // a folder is not a file
        {"/", "<refused>"},
        {"", "<refused>"},
        {"/files/app.zip%", "<refused>"},  // malformed escape
        {"/files/app.zip%4", "<refused>"},
    };
    for (const Case& c : cases) EXPECT_EQ(opened(pub_, c.target), c.want) << c.target;
    std::optional<PublicFile> file = openPublicFile(pub_.string(), "/files%2Fapp.zip");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "files/app.zip");
}

// Every spelling of one file gives it one name, so that counts under the
// name cannot be multiplied by respelling the path.
TEST_F(PublicPathTest, EverySpellingOfAFileGivesOneName) {
    for (const std::string target :
         {"/files/app.zip", "/./files/app.zip", "/.//files/./app.zip", "/files//app.zip", "/files/.//./app.zip",
          "/%2e/files/%2E/app.zip", "/files%2F%2Fapp.zip", "/./././././files////app.zip?x"}) {
        std::optional<PublicFile> file = openPublicFile(pub_.string(), target.substr(0, target.find('?')));
        ASSERT_TRUE(file) << target;
        EXPECT_EQ(file->name, "files/app.zip") << target;
    }
    EXPECT_EQ(canonicalPublicName("a/.//b/"), "a/b");
    EXPECT_EQ(canonicalPublicName("./a"), "a");
}

TEST_F(PublicPathTest, ATrailingSeparatorOnThePublicDirChangesNothing) {
    EXPECT_EQ(opened(fs::path(pub_.string() + "/"), "/files/app.zip"), "zip");
    EXPECT_EQ(opened(tmp_.path() / "nope", "/files/app.zip"), "<refused>");
}

}  // namespace
}  // namespace velmora
