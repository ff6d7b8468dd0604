// The window's Qt-free rules and texts: the name limit that the update API's
// request path sets, characters without a GBK form, why an update file
// cannot be read, and why a listening socket cannot be opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "app/listen_diagnosis.h"
#include "app/project_form.h"
#include "app/project_name_limit.h"
#include "app/start_messages.h"
#include "platform/text_codec.h"
#include "service/api_urls.h"
#include "service/target_routing.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

// Turns a GBK message back into UTF-8, so the checks below can search it for UTF-8 literals.
std::string utf8(const Text& gbk) { return gbkToUtf8(gbk); }

// A name fits exactly when its longest API target, /gx/<name>/zxbbh, is still classified as kind 3
// by the router. The limit is 91 percent-encoded bytes.
TEST(ProjectNameLimit, EveryNameThatFitsCanBeRoutedAndNoLongerOne) {
    ASSERT_EQ(maxEncodedNameBytes(), 91u);
    struct Case {
        std::string name;  // UTF-8
        bool fits;
    };
    // Sizes are counted after percent-encoding the UTF-8 name. Each CJK character is 3 UTF-8
    // bytes, so it becomes 9 encoded characters: ten characters give 90, eleven give 99. Each
    // blank becomes %20, so 30 blanks plus "a" is 91 and fits, while 31 blanks is 93 and does not.
    const std::vector<Case> cases = {
        {std::string(91, 'a'), true},
        {std::string(92, 'a'), false},
        {"一二三四五六七八九十", true},     // 90 bytes encoded
        {"一二三四五六七八九十百", false},  // 99
        {"demo 1.0", true},                 // the blank takes 3
        {std::string(30, ' ') + "a", true},
        {std::string(31, ' '), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The form checks the GBK text, while the target is built from the UTF-8 name. The two
        // paths must still agree case by case.
        const Text gbk = utf8ToGbk(c.name);
        EXPECT_EQ(nameFitsApiPath(gbk), c.fits);
        // The same verdict as the server's router for the longest key.
        const std::string target = "/gx/" + percentEncode(c.name) + "/zxbbh";
        EXPECT_EQ(classifyTarget(stripTarget(target)).kind == 3, c.fits);
    }
    // The refusal names both the limit (91) and this name's size (99).
    const std::string message = utf8(nameTooLongMessage(utf8ToGbk("一二三四五六七八九十百")));
    EXPECT_NE(message.find("最多 91 字节"), std::string::npos) << message;
    EXPECT_NE(message.find("此名称为 99 字节"), std::string::npos) << message;
}

// A box set is accepted exactly when no message is expected. Refusals list the code points that
// have no GBK form, for example U+1F600 and U+D55C. A flag box holding a non-digit is still
// accepted here.
TEST(ProjectForm, RefusesTextsWithoutGbkFormAndNamesTooLong) {
    struct Case {
        ProjectBoxes boxes;
        std::string says;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{"demo", "1", "1.0", "http://x"}, ""},
        {{"", "", "", ""}, ""},  // the editor refuses an empty name
        {{"app😀한", "1", "", ""}, "项目名称含有 GBK 无法保存的字符:U+1F600 U+D55C"},
        {{"demo", "1", "1.0", "http://dl/😀😀"}, "更新地址含有 GBK 无法保存的字符:U+1F600,"},
        {{"demo", "是", "", ""}, ""},
        {{std::string(1000, 'x'), "", "", ""}, "项目名称过长"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boxes.name + "|" + c.boxes.address);
        const CheckedTexts checked = checkProjectBoxes(c.boxes);
        EXPECT_EQ(checked.ok, c.says.empty());
        if (!c.says.empty()) {
            EXPECT_NE(utf8(checked.message).find(c.says), std::string::npos) << utf8(checked.message);
        }
        if (checked.ok) {
            // An accepted name comes back as the GBK form of the UTF-8 box text.
            EXPECT_EQ(checked.texts.name, utf8ToGbk(c.boxes.name));
        }
    }
}

// The message names the path and the reason: missing file, folder, or text that is not a path. It
// also says whether the project was left unadded (adding true) or unmodified (adding false).
TEST(ProjectForm, UnreadableUpdateFileMessagesNameThePathAndWhy) {
    TempDir tmp;
    const std::string folder = tmp.path().string();
    const std::string missing = folder + "/app-1.0.3.zp";
    struct Case {
        std::string box;
        bool adding;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {missing, false, {"项目未修改", missing, "文件不存在"}},
        {missing, true, {"项目未添加", missing}},
        {folder, false, {folder, "文件夹"}},
        {"有", true, {"不是文件路径", "项目未添加"}},
    };
    for (const Case& c : cases) {
        const std::string text = utf8(unreadableUpdateFileMessage(c.box, c.adding));
        for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    // For the three bytes "abc" the summary gives the size in bytes and a hex digest.
    const std::string loaded = utf8(loadedUpdateFileMessage("/tmp/a.zip", "abc"));
    EXPECT_NE(loaded.find("大小:3 字节"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), std::string::npos);
    // Empty update data gets the fixed "no update data" text, with no size or digest.
    EXPECT_EQ(utf8(updateDataSummary("")), "没有更新数据");
}

// Each errno is mapped by listenProblemOf; EMFILE has no case of its own and falls to Other. Every
// message starts with the same start-failure prefix and then says what to change: the port, the
// permission or the address.
TEST(StartMessages, EachListenFailureSaysWhatToChange) {
    struct Case {
        int error;
        ListenProbe::Problem problem;
        std::string says;
    };
    const std::vector<Case> cases = {
        {EADDRINUSE, ListenProbe::Problem::InUse, "端口 8080 已被占用"},
        {EACCES, ListenProbe::Problem::NoPermission, "没有权限监听 0.0.0.0:8080"},
        {EADDRNOTAVAIL, ListenProbe::Problem::NotAvailable, "不是本机的地址"},
        {EMFILE, ListenProbe::Problem::Other, "无法监听 0.0.0.0:8080"},
    };
    for (const Case& c : cases) {
        ListenProbe probe;
        probe.error = c.error;
        probe.problem = listenProblemOf(c.error);
        EXPECT_EQ(probe.problem, c.problem);
        const std::string text = utf8(startFailureMessage(probe, "0.0.0.0", 8080));
        // rfind from position 0 returning 0 is a starts-with check.
        EXPECT_EQ(text.rfind("服务启动失败:", 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // A real probe: an address that no machine has (TEST-NET-1).
    EXPECT_EQ(probeListen("192.0.2.1", 8080).problem, ListenProbe::Problem::NotAvailable);
    // An octet above 255 makes the text no address at all, so the result is BadAddress rather than
    // NotAvailable.
    EXPECT_EQ(probeListen("300.1.1.1", 8080).problem, ListenProbe::Problem::BadAddress);
    // The out-of-range port is quoted as the text it was given, next to the 1 to 65535 range.
    EXPECT_EQ(utf8(portOutOfRangeMessage("99999")), "服务端口号必须在 1 到 65535 之间,现在是 99999");
}

}  // namespace
}  // namespace velmora
