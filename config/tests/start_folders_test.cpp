/*
 * Checks the folders the program prepares on start: constructing a Logger makes the log folder,
 * and constructing a ConfigStore makes the configuration folder, each with a marker file whose
 * notice is written in GBK. Each case pairs a folder and a marker path with its start action, so
 * every test runs the same checks for both.
 */
#include "config/start_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/config_store.h"
#include "config/logger.h"
#include "config/tests/scratch_drive.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class StartFolders : public testing::ScratchDrive {
protected:
    struct Case {
        const char* what;
        std::string folder;      // local, relative to the root
        std::string marker;      // local, relative to the root
        std::string markerUtf8;  // expected content before GBK conversion
        // Constructs the object and destroys it at once, so the construction alone must prepare
        // the folder.
        std::function<void()> start;
    };
    std::vector<Case> cases() {
        return {
            {"log folder", "log", "log/说明.txt", "本目录为程序日志记录文件夹,请勿人工删除。", [] { Logger logger; }},
            {"configuration folder", "To configure", "To configure/本文件夹请勿删除.txt",
             "本目录将缓存,程序配置项信息,请勿随意删除", [] { ConfigStore store; }},
        };
    }
};

TEST_F(StartFolders, FirstStartWritesTheMarkerWithItsExactBytes) {
    for (const Case& c : cases()) {
        c.start();
        EXPECT_TRUE(fs::is_directory(local(c.folder))) << c.what;
        EXPECT_EQ(readFile(local(c.marker)), utf8ToGbk(c.markerUtf8)) << c.what;
    }
    // The same notice spelt out in GBK bytes: an ASCII comma, no terminator, no line end.
    EXPECT_EQ(readFile(local("log/说明.txt")),
              "\xB1\xBE\xC4\xBF\xC2\xBC\xCE\xAA\xB3\xCC\xD0\xF2\xC8\xD5\xD6\xBE\xBC\xC7\xC2\xBC\xCE\xC4"
              "\xBC\xFE\xBC\xD0,\xC7\xEB\xCE\xF0\xC8\xCB\xB9\xA4\xC9\xBE\xB3\xFD\xA1\xA3");
}

TEST_F(StartFolders, LaterStartsLeaveTheFolderAndMarkerAlone) {
    for (const Case& c : cases()) {
        c.start();
        // With the folder in place, a later start must neither restore a deleted marker nor
        // overwrite an edited one.
        fs::remove(local(c.marker));
        c.start();
        EXPECT_FALSE(fs::exists(local(c.marker))) << c.what << ": a deleted marker is not restored";
        writeFile(local(c.marker), "edited");
        c.start();
        EXPECT_EQ(readFile(local(c.marker)), "edited") << c.what;
    }
}

TEST_F(StartFolders, AFileInTheFolderPlaceIsNotReplaced) {
    fs::create_directories(root_);
    writeFile(local("log"), "not a folder");
    // prepareFolder reports failure and keeps the plain file that sits where the log folder
    // belongs.
    EXPECT_FALSE(prepareFolder(kLogRoot, logMarkerPath(), logMarkerText()));
    EXPECT_EQ(readFile(local("log")), "not a folder");
    Logger logger;  // start-up goes on without a word
    // Without a log folder, no day's file can be opened.
    EXPECT_FALSE(logger.open("N"));
}

}  // namespace
}  // namespace velmora
