/*
 * Exercises ConfigStore on a scratch drive. Each test builds stores that report to a
 * RecordingNotifier, then checks the settings file's bytes, the values read back and the state of
 * FakeWindow controls after saving and restoring. Strings are written as UTF-8 and turned into GBK
 * wherever the store or the file sees them; the helpers read a stored value straight from the file
 * and turn the recorded messages back into UTF-8. The cases cover init and folder failures, the
 * default section, exclusions, texts the file cannot hold, combo item lists, check and radio
 * states, Base64 values, and parsing the file again with its size limit.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/base64.h"
#include "config/tests/fake_window.h"
#include "config/tests/scratch_drive.h"
#include "platform/ini_profile.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;
using testing::RecordingNotifier;

// init appends ".ini" to the file name it is given, so "pz.ini" becomes pz.ini.ini; kSettings is
// relative to the scratch drive, in the form local() takes.
const std::string kApp = "自动更新服务器";
const std::string kSettings = "To configure/自动更新服务器/pz.ini.ini";
// What the application passes when its window is destroyed.
const std::string kProjectBoxes = "编辑框_项目名称|编辑框_是否更新|编辑框_最新版本号|编辑框_更新地址";

class ConfigStoreTest : public testing::ScratchDrive {
protected:
    // A store as the application starts it.
    std::unique_ptr<ConfigStore> started(bool encode = false) {
        // notes_ is a fixture member, so it outlives every store a test makes here, as the store
        // requires of its notifier.
        auto store = std::make_unique<ConfigStore>(&notes_);
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(store->init(utf8ToGbk(kApp), "pz.ini", encode));
        return store;
    }
    // One stored value straight from the file, UTF-8 in and out.
    std::string stored(const std::string& section, const std::string& key) {
        // Goes around the store, so the raw stored text is seen (Base64 when encoding is on), with
        // no default applied; a missing key comes back empty.
        return gbkToUtf8(readProfileString(FsPath(local(kSettings)), utf8ToGbk(section), utf8ToGbk(key)));
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const Text& m : notes_.messages) out.push_back(gbkToUtf8(m));
        return out;
    }

    RecordingNotifier notes_;
};

TEST_F(ConfigStoreTest, InitFixesTheSettingsFileBelowTheApplicationFolder) {
    ConfigStore store(&notes_);
    EXPECT_TRUE(store.ready());
    // Being ready only means the configuration folder exists. Without init there is no path, so
    // the write fails, the read gives its default, and a radio button that a restore would
    // otherwise check stays unchecked.
    EXPECT_TRUE(store.iniPath().empty());
    EXPECT_FALSE(fs::exists(local("To configure/自动更新服务器")));
    EXPECT_FALSE(store.writeValue("k", "before init")) << "no file yet";
    EXPECT_EQ(store.readValue("k", "d"), "d");
    FakeWindow early;
    early.radio("单选框_一", false);
    store.restoreRadioButtons(early);
    EXPECT_FALSE(early.at("单选框_一").checked) << "nothing to restore before init";

    ASSERT_TRUE(store.init(utf8ToGbk(kApp), "pz.ini", false));
    // init creates the application folder and joins "C:\To configure\", the application name, "\",
    // "pz.ini" and ".ini".
    EXPECT_EQ(store.iniPath(), utf8ToGbk("C:\\To configure\\自动更新服务器\\pz.ini.ini"));
    EXPECT_EQ(store.localIniPath().str(), local(kSettings));
    EXPECT_TRUE(fs::is_directory(local("To configure/自动更新服务器")));
    EXPECT_FALSE(store.encodeValues());

    // A second start finds the folder and keeps what was stored.
    ASSERT_TRUE(store.writeValue("k", "v"));
    // A second store on the same names finds the existing folder and file, and reads what the
    // first store wrote.
    ConfigStore again(&notes_);
    ASSERT_TRUE(again.init(utf8ToGbk(kApp), "pz.ini", false));
    EXPECT_EQ(again.readValue("k"), "v");
    // Nothing in this test produced a message, including the calls made before init.
    EXPECT_TRUE(notes_.messages.empty());
}

TEST_F(ConfigStoreTest, ValuesGoToTheDefaultSectionAndEmptyReadsAsDefault) {
    auto store = started();
    // An empty section and an omitted one both go to 默认配置; entries are written with CR LF line
    // ends.
    store->writeValue("port", "8080", "");
    store->writeValue("blank", "");
    EXPECT_EQ(readFile(local(kSettings)), utf8ToGbk("[默认配置]\r\nport=8080\r\nblank=\r\n"));

    EXPECT_EQ(store->readValue("port"), "8080");
    EXPECT_EQ(store->readValue("port", "d", utf8ToGbk("默认配置")), "8080");
    // "blank" is stored but empty, which reads as the default just as a missing key does.
    EXPECT_EQ(store->readValue("blank", "d"), "d");
    EXPECT_EQ(store->readValue("missing", "d"), "d");
    EXPECT_EQ(store->readValue("missing"), "");
    // The key exists only in 默认配置, so it is missing in "other".
    EXPECT_EQ(store->readValue("port", "d", "other"), "d");
}

TEST_F(ConfigStoreTest, EditBoxesRoundTripWithTheApplicationExclusions) {
    auto store = started();
    {
        // The first run: no settings file yet, so every box keeps its form text.
        FakeWindow form;
        form.edit("编辑框_服务器配置_监听IP", "0.0.0.0");
        store->restoreEditBoxes(form);
        EXPECT_EQ(form.textOf("编辑框_服务器配置_监听IP"), "0.0.0.0");
        // Restoring only reads; it does not create the settings file.
        EXPECT_FALSE(fs::exists(local(kSettings)));
    }

    FakeWindow closing;
    closing.edit("编辑框_服务器配置_工作端口", "8080")
        .edit("编辑框_服务器配置_监听IP", "")  // cleared by the user
        .edit("编辑框_项目名称", "demo")
        .edit("编辑框_是否更新", "1")
        .edit("编辑框_最新版本号", "2.0")
        .edit("编辑框_更新地址", "http://h/x")
        .edit("编辑框_更新文件路径", "/srv/f.zip")
        .edit("编辑框_项目", "a part of the exclusions text")
        .check("选择框_不是编辑框", true);
    // The exclusions are searched as plain text: the four project boxes are skipped, and so is
    // 编辑框_项目, because its name occurs inside 编辑框_项目名称. 编辑框_更新文件路径 does not occur in the text and
    // is saved. The check box is not an edit box and is not written here.
    store->saveEditBoxes(closing, utf8ToGbk(kProjectBoxes));

    EXPECT_EQ(readFile(local(kSettings)),
              utf8ToGbk("[编辑框]\r\n"
                        "编辑框_服务器配置_工作端口=8080\r\n"
                        "编辑框_服务器配置_监听IP=\r\n"
                        "编辑框_更新文件路径=/srv/f.zip\r\n"));

    FakeWindow opening;
    opening.edit("编辑框_服务器配置_工作端口", "")
        .edit("编辑框_服务器配置_监听IP", "0.0.0.0")
        .edit("编辑框_项目名称", "")
        .edit("编辑框_更新文件路径", "")
        .edit("编辑框_服务器配置_超时时间", "5");
    store->restoreEditBoxes(opening);
    EXPECT_EQ(opening.textOf("编辑框_服务器配置_工作端口"), "8080");
    EXPECT_EQ(opening.textOf("编辑框_服务器配置_监听IP"), "0.0.0.0") << "an empty stored value keeps the form text";
    // This box was excluded when saving, so nothing is stored for it and it keeps its empty form
    // text.
    EXPECT_EQ(opening.textOf("编辑框_项目名称"), "");
    EXPECT_EQ(opening.textOf("编辑框_更新文件路径"), "/srv/f.zip");
    // Never saved, so it keeps its form text.
    EXPECT_EQ(opening.textOf("编辑框_服务器配置_超时时间"), "5");
    EXPECT_TRUE(notes_.messages.empty());
}

// A text the settings file cannot hold, stored over an earlier value: the
// key is emptied, so the next start shows the form's own text, neither the
// older value nor a path with "?" for what GBK cannot write. The other boxes
// are saved as usual. Encoded values hold line breaks, not "ø".
TEST_F(ConfigStoreTest, AnEditBoxTextTheFileCannotHoldIsStoredEmpty) {
    struct Case {
        std::string what;
        std::string text;
        bool encodedKeepsIt;
    };
    const Case cases[] = {
        {"a line break", "10.0.0.2\r\n[默认配置]", true},
        {"a character GBK cannot write", "/home/bjørn/app.zip", false},
    };
    for (const Case& c : cases) {
        // Each case runs once with plain values and once with encoded ones, each time on a new
        // store.
        for (const bool encode : {false, true}) {
            SCOPED_TRACE(c.what + (encode ? ", encoded" : ""));
            auto store = started(encode);
            FakeWindow first;
            first.edit("编辑框_更新文件路径", "/srv/old.zip").edit("编辑框_服务器配置_工作端口", "8080");
            // The first save stores an ordinary path, so the second save can be seen to replace it
            // instead of leaving it in place.
            store->saveEditBoxes(first);

            FakeWindow second;
            second.edit("编辑框_更新文件路径", c.text).edit("编辑框_服务器配置_工作端口", "9090");
            store->saveEditBoxes(second);
            // Only the plain file is checked directly; with encoding on, the stored text is
            // Base64.
            if (!encode) {
                EXPECT_EQ(stored("编辑框", "编辑框_更新文件路径"), "");
            }

            FakeWindow opening;
            opening.edit("编辑框_更新文件路径", "").edit("编辑框_服务器配置_工作端口", "");
            store->restoreEditBoxes(opening);
            // With encoding on, the line-break text comes back whole; every other pass restores
            // the empty form text. The port box shows that the second save still wrote the other
            // boxes.
            EXPECT_EQ(opening.textOf("编辑框_更新文件路径"), encode && c.encodedKeepsIt ? c.text : "");
            EXPECT_EQ(opening.textOf("编辑框_服务器配置_工作端口"), "9090");
            // init does not clear an existing file, so removing it gives the next pass no stored
            // values.
            fs::remove(local(kSettings));
        }
    }
    // Storing such a text empty shows no message.
    EXPECT_TRUE(notes_.messages.empty());
}

TEST_F(ConfigStoreTest, ComboBoxesKeepItemsAndTextOrSelection) {
    auto store = started();
    FakeWindow saving;
    saving.combo("组合框_编码", {{"GB2312", 0}, {"通用编码", 1}}, false, 1)
        .combo("组合框_地址", {{"x", 7}}, true, -1, "typed text")
        .combo("组合框_跳过", {{"y", 1}}, false, 0);
    // 组合框_跳过 is excluded. Each other box gets its items under its name plus 内容, as
    // text<|>value<||> pairs; under its name, the selection index or, for 组合框_地址, its typed text;
    // and a value under its name plus 类型.
    store->saveComboBoxes(saving, utf8ToGbk("组合框_跳过"), true);

    EXPECT_EQ(stored("组合框", "组合框_编码内容"), "GB2312<|>0<||>通用编码<|>1<||>");
    EXPECT_EQ(stored("组合框", "组合框_编码"), "1");
    EXPECT_EQ(stored("组合框", "组合框_编码类型"), "2");
    EXPECT_EQ(stored("组合框", "组合框_地址内容"), "x<|>7<||>") << "each box lists its own items only";
    EXPECT_EQ(stored("组合框", "组合框_地址"), "typed text");
    EXPECT_EQ(stored("组合框", "组合框_地址类型"), "1 or 3");
    // The excluded box wrote no type key.
    EXPECT_EQ(stored("组合框", "组合框_跳过类型"), "");

    // Without items asked for, the lists are not written again.
    store->writeValue(utf8ToGbk("组合框_编码内容"), "kept", utf8ToGbk("组合框"));
    store->saveComboBoxes(saving);
    EXPECT_EQ(stored("组合框", "组合框_编码内容"), "kept");
    // Writes the real item lists back before restoring.
    store->saveComboBoxes(saving, {}, true);

    FakeWindow restoring;
    restoring.combo("组合框_编码", {{"已有", 9}}, false, 0)
        .combo("组合框_地址", {}, true, -1, "form text")
        .combo("组合框_跳过", {}, false, -1);
    store->restoreComboBoxes(restoring, utf8ToGbk("组合框_跳过"));

    const auto& encoding = restoring.at("组合框_编码");
    ASSERT_EQ(encoding.items.size(), 3u) << "items come after the ones the box has";
    EXPECT_EQ(gbkToUtf8(encoding.items[1].text), "GB2312");
    EXPECT_EQ(encoding.items[2].value, 1);
    // The stored index 1 is applied to the combined list [已有, GB2312, 通用编码], so it now selects
    // GB2312, not 通用编码, which was at index 1 when saved.
    EXPECT_EQ(encoding.selected, 1);
    EXPECT_EQ(restoring.textOf("组合框_地址"), "typed text");
    ASSERT_EQ(restoring.at("组合框_地址").items.size(), 1u);
    EXPECT_EQ(restoring.at("组合框_地址").items[0].value, 7);
    // Nothing was stored for the skipped box, so it stays empty.
    EXPECT_TRUE(restoring.at("组合框_跳过").items.empty());
}

TEST_F(ConfigStoreTest, ComboItemListsAreSplitPieceByPiece) {
    auto store = started();
    struct Case {
        std::string list;
        std::vector<std::pair<std::string, int32_t>> items;
    };
    // Each piece ends at <||> (the last one may lack it) and splits at <|> into text and value. A
    // value that is missing or not a number reads as 0, a third field is dropped, and an empty
    // list adds no items.
    const Case cases[] = {
        {"a<|>1<||>b<|>-2<||>", {{"a", 1}, {"b", -2}}},
        {"a<|>1<||>b<|>2", {{"a", 1}, {"b", 2}}},
        {"只有文字<||>", {{"只有文字", 0}}},
        {"<|>5<||>", {{"", 5}}},
        {"a<|>x<||>", {{"a", 0}}},
        {"a<|>1<|>2<||>", {{"a", 1}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same key and is restored into a new window with an empty box,
        // so items never pile up across cases.
        store->writeValue(utf8ToGbk("组合框_列表内容"), utf8ToGbk(c.list), utf8ToGbk("组合框"));
        FakeWindow window;
        window.combo("组合框_列表", {}, false, -1);
        store->restoreComboBoxes(window);
        const auto& items = window.at("组合框_列表").items;
        ASSERT_EQ(items.size(), c.items.size()) << c.list;
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(gbkToUtf8(items[i].text), c.items[i].first) << c.list;
            EXPECT_EQ(items[i].value, c.items[i].second) << c.list;
        }
    }
}

TEST_F(ConfigStoreTest, CheckBoxesAndRadioButtons) {
    auto store = started();
    FakeWindow saving;
    saving.check("选择框_甲", true).check("选择框_乙", false).check("选择框_丙", true);
    saving.radio("单选框_一", true).radio("单选框_二", false);
    // 选择框_丙 is excluded, so no value is stored for it.
    store->saveCheckBoxes(saving, utf8ToGbk("选择框_丙"));
    store->saveRadioButtons(saving);
    // A checked state is stored as 真 and an unchecked one as 假.
    EXPECT_EQ(stored("选择框", "选择框_甲"), "真");
    EXPECT_EQ(stored("选择框", "选择框_乙"), "假");
    EXPECT_EQ(stored("选择框", "选择框_丙"), "");
    EXPECT_EQ(stored("单选框", "单选框_一"), "真");
    EXPECT_EQ(stored("单选框", "单选框_二"), "假");

    FakeWindow restoring;
    restoring.check("选择框_甲", false).check("选择框_乙", true).check("选择框_丙", false);
    restoring.radio("单选框_一", false).radio("单选框_二", true).radio("单选框_三", false);
    store->restoreCheckBoxes(restoring);
    store->restoreRadioButtons(restoring);
    EXPECT_TRUE(restoring.at("选择框_甲").checked);
    EXPECT_FALSE(restoring.at("选择框_乙").checked);
    EXPECT_FALSE(restoring.at("选择框_丙").checked) << "no stored value: the box keeps its state";
    EXPECT_TRUE(restoring.at("单选框_一").checked);
    EXPECT_FALSE(restoring.at("单选框_二").checked);
    EXPECT_TRUE(restoring.at("单选框_三").checked) << "no stored value reads as not 假";

    // Anything but 假 checks a box.
    store->writeValue(utf8ToGbk("选择框_乙"), "yes", utf8ToGbk("选择框"));
    store->restoreCheckBoxes(restoring);
    EXPECT_TRUE(restoring.at("选择框_乙").checked);
}

TEST_F(ConfigStoreTest, EncodedValuesAreBase64OfTheirGbkBytes) {
    auto store = started(true);
    ASSERT_TRUE(store->encodeValues());
    const Text value = utf8ToGbk("服务器 = 1");
    store->writeValue("k", value);
    // The file holds base64Encode of the GBK bytes; readValue decodes it back to the same bytes.
    EXPECT_EQ(readProfileString(FsPath(local(kSettings)), utf8ToGbk("默认配置"), "k"), base64Encode(value));
    EXPECT_EQ(store->readValue("k"), value);

    // A value of at least 30000 GBK bytes, made of one two-character text repeated.
    std::string longValue;
    while (longValue.size() < 30000) longValue += utf8ToGbk("长值");
    store->writeValue("long", longValue);
    EXPECT_EQ(store->readValue("long"), longValue) << "encoded as one line, so it survives";

    FakeWindow window;
    window.edit("编辑框_端口", "8080");
    store->saveEditBoxes(window);
    // Edit boxes use the same encoding: ODA4MA== is the Base64 of "8080".
    EXPECT_EQ(stored("编辑框", "编辑框_端口"), "ODA4MA==");
    window.at("编辑框_端口").text.clear();
    store->restoreEditBoxes(window);
    EXPECT_EQ(window.textOf("编辑框_端口"), "8080");

    // A stored value that is not Base64 reads as empty, not as the default.
    writeProfileString(FsPath(local(kSettings)), utf8ToGbk("默认配置"), "plain", "not base64!");
    EXPECT_EQ(store->readValue("plain", "d"), "");
    // A key that is missing still reads as the default when values are encoded.
    EXPECT_EQ(store->readValue("missing", "d"), "d");
}

// The store parses the file again whenever it changed, by any writer, and
// only then; a file over 1 MiB is not read at all, nor rewritten, and the
// defaults that take its place are said once.
TEST_F(ConfigStoreTest, ReadsFollowTheFileAndAnOversizedFileIsRefused) {
    auto store = started();
    ASSERT_TRUE(store->writeValue("port", "8080"));
    EXPECT_EQ(store->readValue("port", "d"), "8080");
    ASSERT_TRUE(writeProfileString(FsPath(local(kSettings)), utf8ToGbk("默认配置"), "port", "9090"));
    EXPECT_EQ(store->readValue("port", "d"), "9090") << "a change by another writer is seen";
    ASSERT_TRUE(store->writeValue("port", "7070"));
    // "PORT" finds the entry stored as "port": key lookup here ignores case.
    EXPECT_EQ(store->readValue("PORT", "d"), "7070");

    struct Case {
        size_t padding;  // line feeds after the entry
        bool refused;
    };
    // The entry lines take 23 bytes, so a padding of kMaxProfileBytes - 40 gives a file of
    // kMaxProfileBytes - 17 bytes, which is read. A padding of kMaxProfileBytes gives
    // kMaxProfileBytes + 23, which is refused, and so is the 10 MiB case.
    for (const Case c : {Case{kMaxProfileBytes - 40, false}, Case{kMaxProfileBytes, true}, Case{10u << 20, true}}) {
        notes_.messages.clear();
        const std::string big = utf8ToGbk("[默认配置]\r\nport=6060\r\n") + std::string(c.padding, '\n');
        // Written around the store, so only the file's new identity tells the store to parse it
        // again.
        writeFile(local(kSettings), big);
        EXPECT_EQ(store->readValue("port", "d"), c.refused ? "d" : "6060") << c.padding;
        // A second read of the same version shows no second message.
        EXPECT_EQ(store->readValue("other", "d"), "d");
        if (!c.refused) {
            EXPECT_TRUE(messages().empty());
            continue;
        }
        ASSERT_EQ(messages().size(), 1u) << "said once, not per key";
        EXPECT_NE(messages()[0].find("大于 1 MiB"), std::string::npos) << messages()[0];
        // A refused file is neither parsed nor written: writeValue fails and the bytes on disk are
        // unchanged.
        EXPECT_FALSE(store->writeValue("port", "5050")) << "never rewritten";
        EXPECT_EQ(readFile(local(kSettings)), big);
    }
}

TEST_F(ConfigStoreTest, UncreatableConfigFolderLeavesTheStoreUnready) {
    fs::create_directories(root_);
    // A regular file in the configuration folder's place makes the constructor's folder creation
    // fail.
    writeFile(local("To configure"), "a file in the folder's place");
    const std::string initFailed = "程序配置项初始化失败,请核实程序权限";
    const std::string writeFailed = "程序配置项初始化失败,无法保存配置,请核实程序权限";
    const std::string readFailed = "程序配置项初始化失败,无法读配置,请核实程序权限";

    ConfigStore store(&notes_);
    EXPECT_FALSE(store.ready());
    EXPECT_TRUE(notes_.messages.empty()) << "construction fails silently";

    EXPECT_FALSE(store.init(utf8ToGbk(kApp), "pz.ini", false));
    EXPECT_TRUE(store.iniPath().empty());
    EXPECT_EQ(messages(), std::vector<std::string>{initFailed});

    notes_.messages.clear();
    EXPECT_FALSE(store.writeValue("k", "v"));
    // A store that is not ready returns an empty text, not the default, and each call shows its
    // own message.
    EXPECT_EQ(store.readValue("k", "default"), "");
    EXPECT_EQ(messages(), (std::vector<std::string>{writeFailed, readFailed}));

    // One message per read or write: three boxes, three messages each way.
    FakeWindow window;
    window.edit("编辑框_一", "1").edit("编辑框_二", "2").edit("编辑框_三", "3");
    notes_.messages.clear();
    store.restoreEditBoxes(window);
    // The read fails, so each box keeps the text the window gave it.
    EXPECT_EQ(messages(), std::vector<std::string>(3, readFailed));
    EXPECT_EQ(window.textOf("编辑框_二"), "2");

    // Every restore leaves the controls as the window defined them.
    window.radio("单选框_一", false).radio("单选框_二", true).check("选择框_甲", false);
    window.combo("组合框_编码", {{"GB2312", 0}, {"通用编码", 1}}, false, 0);
    notes_.messages.clear();
    store.restoreRadioButtons(window);
    store.restoreCheckBoxes(window);
    store.restoreComboBoxes(window);
    // Two radio buttons, one check box and the combo box's three reads: each read that fails shows
    // one message.
    EXPECT_EQ(messages().size(), 2u + 1u + 3u) << "one message per read";
    EXPECT_FALSE(window.at("单选框_一").checked);
    EXPECT_TRUE(window.at("单选框_二").checked);
    EXPECT_FALSE(window.at("选择框_甲").checked);
    EXPECT_EQ(window.at("组合框_编码").items.size(), 2u);
    EXPECT_EQ(window.at("组合框_编码").selected, 0);
    notes_.messages.clear();
    store.saveEditBoxes(window);
    EXPECT_EQ(messages(), std::vector<std::string>(3, writeFailed));
    // The file standing in the folder's place is left as it was.
    EXPECT_EQ(readFile(local("To configure")), "a file in the folder's place");
}

TEST_F(ConfigStoreTest, NoPermissionForTheConfigFolder) {
    fs::create_directories(root_);
    // The scratch root can be read and entered but not written, so no folder can be created in it.
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
    // Gives the owner full rights on the root again when the test ends, even when an assertion
    // leaves it early.
    struct RestoreMode {
        std::string path;
        ~RestoreMode() { fs::permissions(path, fs::perms::owner_all); }
    } restore{root_};
    if (::access(root_.c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write anywhere";

    ConfigStore store(&notes_);
    EXPECT_FALSE(store.ready());
    EXPECT_FALSE(store.init(utf8ToGbk(kApp), "pz.ini", false));
    FakeWindow window;
    window.edit("编辑框_一", "form").edit("编辑框_二", "");
    store.restoreEditBoxes(window);
    store.saveEditBoxes(window);
    EXPECT_EQ(window.textOf("编辑框_一"), "form");
    // One message from init, then one per edit box for the restore and one per edit box for the
    // save.
    EXPECT_EQ(messages(), (std::vector<std::string>{"程序配置项初始化失败,请核实程序权限",
                                                    "程序配置项初始化失败,无法读配置,请核实程序权限",
                                                    "程序配置项初始化失败,无法读配置,请核实程序权限",
                                                    "程序配置项初始化失败,无法保存配置,请核实程序权限",
                                                    "程序配置项初始化失败,无法保存配置,请核实程序权限"}));
    EXPECT_FALSE(fs::exists(local("To configure")));
}

TEST_F(ConfigStoreTest, UncreatableApplicationFolderFailsInit) {
    fs::create_directories(local("To configure"));
    // A file with the application folder's name makes init's folder creation fail.
    writeFile(local("To configure/自动更新服务器"), "blocked");
    ConfigStore store(&notes_);
    // The configuration folder can be created, so the store is ready before init.
    EXPECT_TRUE(store.ready());
    EXPECT_FALSE(store.init(utf8ToGbk(kApp), "pz.ini", false));
    // A failed init also leaves the store not ready.
    EXPECT_FALSE(store.ready());
    EXPECT_TRUE(store.iniPath().empty());
    EXPECT_EQ(messages(), std::vector<std::string>{"程序配置项初始化失败,请核实程序权限"});
    EXPECT_EQ(store.readValue("k", "d"), "");
    // The failed read adds a second message to the one from init.
    EXPECT_EQ(notes_.messages.size(), 2u);
}

}  // namespace
}  // namespace velmora
