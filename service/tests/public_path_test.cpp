// The range path resolver must never name a file outside the public folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    }
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

    TempDir tmp_;
    fs::path pub_;
};

TEST_F(PublicPathTest, AcceptsFilesInsideAndRefusesEverythingElse) {
    const std::string real = fs::canonical(pub_).string();
    struct Case {
        std::string target;
        std::string want;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"/files/app.zip", real + "/files/app.zip"},
        {"/files%2Fapp.zip", real + "/files/app.zip"},
        {"/a%20b.txt", real + "/a b.txt"},
        {"/in.zip", real + "/files/app.zip"},   // a link that stays inside
        {"/files/./app.zip", real + "/files/app.zip"},
        {"/../secret.txt", ""},
        {"/files/../../secret.txt", ""},
        {"/%2e%2e/secret.txt", ""},
        {"/%2E%2E%2Fsecret.txt", ""},
        {"/..", ""},
        {"/files/..", ""},
        {"/" + tmp_.path().string() + "/secret.txt", ""},   // "//tmp/..." absolute
        {"/%2F" + tmp_.path().string().substr(1) + "/secret.txt", ""},
        {"/files\\app.zip", ""},
        {"/files%5capp.zip", ""},
        {"/files/app.zip%00.txt", ""},
        {"/C:/secret.txt", ""},
        {"/out.txt", ""},                     // link pointing outside
        {"/up/secret.txt", ""},               // directory link pointing outside
        {"/missing.zip", ""},
        {"/files", ""},                       // a folder is not a file
        {"/", ""},
        {"", ""},
        {"/files/app.zip%", ""},              // malformed escape
        {"/files/app.zip%4", ""},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got = resolvePublicPath(pub_.string(), c.target);
        if (c.want.empty()) {
            EXPECT_FALSE(got) << c.target << " -> " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<refused>"), c.want) << c.target;
        }
    }
}

TEST_F(PublicPathTest, ATrailingSeparatorOnThePublicDirChangesNothing) {
    EXPECT_TRUE(resolvePublicPath(pub_.string() + "/", "/files/app.zip"));
    EXPECT_FALSE(resolvePublicPath((tmp_.path() / "nope").string(), "/files/app.zip"));
}

}  // namespace
}  // namespace velmora
