// --data-dir and --public-dir on the real program: the settings, the table and
// the logs come from the data folder and nothing is made under
// $XDG_DATA_HOME; range requests are served from the public folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/text_codec.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

constexpr int kDeadlineMs = 30000;

TEST(DataDirTest, EveryFolderComesFromTheOptions) {
    TempDir tmp;
    const std::string data = (tmp.path() / "data").string();
    const std::filesystem::path pub = tmp.path() / "pub";
    const std::string xdg = (tmp.path() / "xdg").string();
    std::filesystem::create_directories(pub);
    std::ofstream(pub / "app.bin", std::ios::binary) << "0123456789";

    // The table, by the project command on the same data folder.
    ChildProcess add(VELMORA_SERVER_EXE, {"--data-dir", data, "project", "add", "demo", "--version", "4.2"},
                     {"XDG_DATA_HOME=" + xdg});
    ASSERT_EQ(add.wait(kDeadlineMs), 0) << add.err();
    // The port, from the settings file in the data folder.
    const int port = pickFreePort();
    const std::string ini = "[编辑框]\r\n编辑框_服务器配置_监听IP=127.0.0.1\r\n编辑框_服务器配置_工作端口=" +
                            std::to_string(port) + "\r\n";
    std::ofstream(data + "/To configure/自动更新服务器/pz.ini.ini", std::ios::binary) << utf8ToGbk(ini);

    ChildProcess server(VELMORA_SERVER_EXE, {"--headless", "--data-dir", data, "--public-dir", pub.string()},
                        {"XDG_DATA_HOME=" + xdg});
    std::optional<std::string> line = server.readLine(kDeadlineMs);
    ASSERT_TRUE(line) << server.err();
    EXPECT_NE(line->find("public folder " + pub.string() + "/"), std::string::npos) << *line;
    std::optional<HttpReply> version = httpGet(port, "/gx/demo/zxbbh");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, "4.2");
    std::optional<HttpReply> range = httpGet(port, "/app.bin", "GET", "Range: bytes=2-5\r\n");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->body, "2345");
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(kDeadlineMs), 0);

    EXPECT_TRUE(std::filesystem::is_directory(data + "/log"));
    EXPECT_FALSE(std::filesystem::exists(xdg));
}

}  // namespace
}  // namespace velmora
