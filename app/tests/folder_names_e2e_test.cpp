// Any folder name works: the real program, its data folder (drive C) and
// its executable with the public folder beside it, all below folders named
// in ASCII, in Chinese, in characters GBK cannot write, with a space, and
// with "運" (whose GBK form ends in the byte of a backslash). And something
// that is not a regular file where the settings file or the database
// belongs does not hold up the start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/server_settings.h"
#include "config/config_store.h"
#include "platform/drive_paths.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"
#include "store/mem_database.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;

// Restores XDG_DATA_HOME when the test ends.
class DataHomeGuard {
public:
    DataHomeGuard() {
        if (const char* v = std::getenv("XDG_DATA_HOME")) saved_ = v;
    }
    ~DataHomeGuard() {
        if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
    }
    DataHomeGuard(const DataHomeGuard&) = delete;
    DataHomeGuard& operator=(const DataHomeGuard&) = delete;

private:
    std::optional<std::string> saved_;
};

// The program below `folder`: the executable in folder/bin (a hard link,
// or a copy where links cannot be made), its public folder beside it, its
// data folder in folder/data.
class Installation {
public:
    explicit Installation(const fs::path& folder)
        : bin_(folder / "bin"), data_(folder / "data"), exe_(bin_ / "velmora-update-server") {
        fs::create_directories(bin_ / "public");
        fs::create_directories(data_);
        std::error_code ec;
        fs::create_hard_link(VELMORA_SERVER_EXE, exe_, ec);
        if (ec) fs::copy_file(VELMORA_SERVER_EXE, exe_, ec);
        setenv("XDG_DATA_HOME", data_.c_str(), 1);
    }

    fs::path publicDir() const { return bin_ / "public"; }
    fs::path driveRoot() const { return data_ / "velmora-update-server"; }

    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args) const {
        auto child = std::make_unique<ChildProcess>(exe_.string(), args,
                                                    std::vector<std::string>{"XDG_DATA_HOME=" + data_.string()});
        EXPECT_TRUE(child->started());
        return child;
    }

private:
    fs::path bin_;
    fs::path data_;
    fs::path exe_;
};

TEST(FolderNames, StoreSettingsAndServerWorkBelowAnyFolderName) {
    DataHomeGuard guard;
    struct Folder {
        std::string what;
        std::string name;
    };
    const Folder folders[] = {
        {"ASCII", "plain"},
        {"Chinese that GBK writes", "数据目录"},
        {"characters GBK cannot write", "bjørn-straße-\xF0\x9F\x93\xA6"},
        {"a space", "my data"},
        {"a GBK trail byte 0x5C", "運行"},
        {"bytes that are not UTF-8 (Latin-1)", "bj\xF8rn"},
    };
    const std::string content = "0123456789abcdef";
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.what);
        TempDir tmp;
        const Installation install(tmp.path() / f.name);
        std::ofstream(install.publicDir() / "app-ø.zip", std::ios::binary) << content;

        // The settings round-trip.
        const int port = pickFreePort();
        {
            ConfigStore config;
            ASSERT_TRUE(config.init(utf8ToGbk("自动更新服务器"), "pz.ini"));
            ASSERT_TRUE(config.writeValue(SettingKeys::listenAddress(), "127.0.0.1", editBoxSection()));
            ASSERT_TRUE(config.writeValue(SettingKeys::port(), std::to_string(port), editBoxSection()));
            ConfigStore again;
            ASSERT_TRUE(again.init(utf8ToGbk("自动更新服务器"), "pz.ini"));
            EXPECT_EQ(again.readValue(SettingKeys::port(), {}, editBoxSection()), std::to_string(port));
            EXPECT_TRUE(fs::is_regular_file(install.driveRoot() / "To configure/自动更新服务器/pz.ini.ini"));
        }

        // The store saves and opens the project table where the program keeps it.
        const FsPath file = projectTableFile();
        EXPECT_EQ(file.str(), (install.driveRoot() / "To configure/自动更新服务器/sjk.dll").string());
        {
            MemDatabase db;
            ASSERT_TRUE(db.create(projectTableColumns()));
            ASSERT_TRUE(db.addRecord({"1", "demo", "1", "1.0.7", "http://dl.example/demo.zip", "DATA"}));
            ASSERT_TRUE(db.save(file, "")) << gbkToUtf8(db.errorText());
            MemDatabase reread;
            ASSERT_TRUE(reread.open(file, "")) << gbkToUtf8(reread.errorText());
            EXPECT_EQ(reread.recordCount(), 1);
        }

        // The real program starts, answers a query, serves a range of a
        // public file, and has prepared both folders with their markers.
        auto child = install.run({"--headless"});
        std::optional<std::string> line = child->readLine(kDeadlineMs);
        ASSERT_TRUE(line) << child->err();
        EXPECT_NE(line->find("public folder " + install.publicDir().string() + "/"), std::string::npos) << *line;
        std::optional<HttpReply> flag = httpGet(port, "/gx/demo/sfgx");
        ASSERT_TRUE(flag);
        EXPECT_EQ(flag->body, "1");
        std::optional<HttpReply> part = httpGet(port, "/app-%C3%B8.zip", "GET", "Range: bytes=2-5\r\n");
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->body, "2345");
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
        EXPECT_EQ(child->err(), "");

        EXPECT_EQ(fileBytes(install.driveRoot() / "To configure/本文件夹请勿删除.txt"),
                  utf8ToGbk("本目录将缓存,程序配置项信息,请勿随意删除"));
        EXPECT_EQ(fileBytes(install.driveRoot() / "log/说明.txt"), utf8ToGbk("本目录为程序日志记录文件夹,请勿人工删除。"));
    }
}

// A FIFO where the settings file or the database belongs: the program
// does not wait for a writer that never comes. It starts, serves, and
// leaves the FIFO where it was.
TEST(FolderNames, AFifoInPlaceOfTheSettingsFileOrTheDatabaseDoesNotHoldUpTheStart) {
    DataHomeGuard guard;
    const std::string folder = utf8ToGbk("自动更新服务器");
    for (const std::string name : {"pz.ini.ini", "sjk.dll"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const Installation install(tmp.path() / "fifo");
        {
            ConfigStore config;  // prepares the folders
            ASSERT_TRUE(config.init(folder, "pz.ini"));
        }
        const fs::path fifo = install.driveRoot() / "To configure/自动更新服务器" / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

        const int port = pickFreePort();
        auto child = install.run({"--headless", "--port", std::to_string(port)});
        std::optional<std::string> line = child->readLine(kDeadlineMs);
        ASSERT_TRUE(line) << child->err();
        std::optional<HttpReply> reply = httpGet(port, "/gx/demo/sfgx");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, utf8ToGbk("项目不存在"));
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
        EXPECT_TRUE(fs::is_fifo(fifo));
        if (name == "sjk.dll") {
            EXPECT_NE(child->err().find("cannot read the project database"), std::string::npos) << child->err();
        }
    }
}

}  // namespace
}  // namespace velmora
