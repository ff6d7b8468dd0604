#include "platform/fs_path.h"

#include <gtest/gtest.h>

#include "platform/text_codec.h"

namespace velmora {
namespace {

TEST(FsPath, JoinsWithOneSeparator) {
    struct Case {
        std::string base;
        std::string component;
        std::string joined;
    };
    const Case cases[] = {
        {"/srv/data", "sjk.dll", "/srv/data/sjk.dll"},
        {"/srv/data/", "sjk.dll", "/srv/data/sjk.dll"},
        {"/srv/data", "/sub/sjk.dll", "/srv/data/sub/sjk.dll"},
        {"/", "tmp", "/tmp"},
        {"", "rel", "rel"},
        {"/home/bjørn", "運行 \\ x", "/home/bjørn/運行 \\ x"},
    };
    for (const Case& c : cases) EXPECT_EQ((FsPath(c.base) / c.component).str(), c.joined) << c.base;
}

// Shown as GBK text, a name keeps every character GBK can write (運 whose
// second byte is 0x5C among them) and shows "?" for each one it cannot.
TEST(FsPath, DisplayTextMarksWhatGbkCannotWrite) {
    struct Case {
        std::string name;
        std::string shownUtf8;
    };
    const Case cases[] = {
        {"/srv/public/app.zip", "/srv/public/app.zip"},
        {"/数据/運行/sjk.dll", "/数据/運行/sjk.dll"},
        {"/home/bjørn/straße/\xF0\x9F\x93\xA6", "/home/bj?rn/stra?e/?"},
        {"/bad/\xFF\xFE.bin", "/bad/??.bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(gbkToUtf8(displayText(FsPath(c.name))), c.shownUtf8) << c.name;
    EXPECT_EQ(displayText(FsPath("/運")), "/\xDF\x5C");
}

}  // namespace
}  // namespace velmora
