/*
 * Tests the settings layer at two levels: profileValue and profileWithValue work on file text in
 * memory, while readProfileString and writeProfileString work on files named by FsPath.
 * handWritten builds one awkward GBK file, and replaceAll gives it either line ending. The text
 * tests cover reads, one-line rewrites, files without a final line end and refused entries. The
 * IniProfileFile fixture gives each test a fresh mkdtemp folder and checks modes, replacement
 * without leftover temporary files, long values, non-regular files and links.
 */
#include "platform/ini_profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/drive_paths.h"
#include "platform/text_codec.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The next search starts after the inserted text, so a replacement that contains from is not
// matched again: turning "\n" into "\r\n" at pos resumes at pos + 2, past the new LF, and the loop
// ends.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// A settings file as a person might leave it: comments, blank lines, blanks
// around '=', a line without '=', a repeated section, GBK names whose second
// bytes are ']' (0x5D) and the letters 'A'/'a' (0x41/0x61).
std::string handWritten(std::string_view eol) {
    std::string text = utf8ToGbk(
        "; written by hand\n"
        "\n"
        "[编辑框]\n"
        "编辑框_服务器配置_工作端口=8080\n"
        "  Spaced Key  =  spaced value  \n"
        "url=http://h/?a=b&c=d\n"
        "novalue\n"
        "\n"
        "[其他]\n"
        "编辑框_服务器配置_工作端口=9090\n"
        "# hidden=comment\n"
        "empty=\n");
    // Raw GBK: these bytes are not UTF-8 and must not pass through the codec.
    text += "\x81\x41=upper\n"
            "\x81\x61=lower\n"
            "[\x81\x5D]\n"
            "k=trail\n";
    // A second section with the first section's name comes last; a reader that merged sections
    // would find late, but the tests expect it to read as empty.
    text += utf8ToGbk(
        "[编辑框]\n"
        "late=second section of the same name\n");
    // The text is built with LF only and then widened, so the two forms differ in nothing but
    // their line ends.
    return replaceAll(text, "\n", eol);
}

// Section and key names match regardless of letter case and surrounding blanks, and values are
// trimmed. A missing section or key, a line without '=' and a commented line all read as empty.
// The two raw keys differ only in the case of their second byte, and each reads its own value, so
// case folding does not touch that byte.
TEST(IniProfileText, ReadsHandWrittenFilesWithEitherLineEnd) {
    const std::string edit = utf8ToGbk("编辑框");
    const std::string other = utf8ToGbk("其他");
    const std::string port = utf8ToGbk("编辑框_服务器配置_工作端口");
    struct Case {
        std::string section, key, value;
    };
    const Case cases[] = {
        {edit, port, "8080"},
        {other, port, "9090"},
        {edit, "spaced key", "spaced value"},
        {"  " + edit + " ", "SPACED KEY", "spaced value"},
        {edit, "url", "http://h/?a=b&c=d"},
        {edit, "novalue", ""},
        {edit, "late", ""},  // only the first section of a name counts
        {other, "# hidden", ""},
        {other, "empty", ""},
        {other, "\x81\x41", "upper"},
        {other, "\x81\x61", "lower"},
        {"\x81\x5D", "k", "trail"},
        {utf8ToGbk("没有"), port, ""},
        {other, "url", ""},
    };
    // Every case runs on both line-end forms of the same file.
    for (std::string_view eol : {"\r\n", "\n"}) {
        const std::string content = handWritten(eol);
        for (const Case& c : cases)
            EXPECT_EQ(profileValue(content, c.section, c.key), c.value)
                << gbkToUtf8(c.section) << "/" << gbkToUtf8(c.key) << " eol size " << eol.size();
    }
    // A byte order mark left by an editor does not hide the first section.
    EXPECT_EQ(profileValue("\xEF\xBB\xBF[a]\nk=v\n", "a", "k"), "v");
}

// Only the affected line changes. A known key is rewritten in place; a key given in another case
// replaces the whole blank-padded line with the key as given; a new key goes after the section's
// last non-blank line; and a new section is appended using the file's own line ending.
TEST(IniProfileText, WritesChangeOneLineAndKeepTheRest) {
    const std::string edit = utf8ToGbk("编辑框");
    const std::string port = utf8ToGbk("编辑框_服务器配置_工作端口");
    for (std::string eol : {"\r\n", "\n"}) {
        const std::string content = handWritten(eol);
        struct Case {
            const char* what;
            std::string section, key, value, expected;
        };
        const Case cases[] = {
            {"rewritten in place", edit, port, "1",
             replaceAll(content, port + "=8080", port + "=1")},
            {"blanks around the key replaced with the line", edit, "SPACED KEY", "x",
             replaceAll(content, "  Spaced Key  =  spaced value  ", "SPACED KEY=x")},
            {"added after the section's last filled line", edit, "new", "a=b",
             replaceAll(content, "novalue" + eol, "novalue" + eol + "new=a=b" + eol)},
            {"section appended", utf8ToGbk("新节"), "k", "v",
             content + utf8ToGbk("[新节]") + eol + "k=v" + eol},
            {"trail-byte section found", "\x81\x5D", "k", "t2",
             replaceAll(content, "k=trail", "k=t2")},
        };
        for (const Case& c : cases) {
            auto out = profileWithValue(content, c.section, c.key, c.value);
            ASSERT_TRUE(out.has_value()) << c.what;
            EXPECT_EQ(*out, c.expected) << c.what << ", eol size " << eol.size();
            if (std::string(c.key) != "SPACED KEY") {
                EXPECT_EQ(profileValue(*out, c.section, c.key), c.value) << c.what;
            }
        }
    }
}

// New lines copy the file's line ending, or use CR LF when there is none to copy. A missing final
// line end, or a lone CR left at the end, is completed before the new line. An empty value is
// still stored as "k=", placed after the header and ahead of the section's blank lines. Every
// result must read back the written value.
TEST(IniProfileText, FilesWithoutLineEndsOrContent) {
    struct Case {
        std::string content, section, key, value, expected;
    };
    const Case cases[] = {
        {"", "s", "k", "v", "[s]\r\nk=v\r\n"},
        {"[a]\r\nx=1", "a", "y", "2", "[a]\r\nx=1\r\ny=2\r\n"},
        {"[a]\nx=1", "b", "k", "v", "[a]\nx=1\n[b]\nk=v\n"},
        {"[a]", "a", "k", "v", "[a]\r\nk=v\r\n"},
        {"[a]\n\n\n[b]\n", "a", "k", "", "[a]\nk=\n\n\n[b]\n"},
        {"k=outside\n[a]\n", "a", "k", "in", "k=outside\n[a]\nk=in\n"},
        // An editor stopped after the CR of the last CR LF: the LF completes it.
        {"[a]\r", "a", "k", "v", "[a]\r\nk=v\r\n"},
        {"[a]\r\nx=1\r", "a", "y", "2", "[a]\r\nx=1\r\ny=2\r\n"},
        {"[a]\r\nx=1\r", "b", "k", "v", "[a]\r\nx=1\r\n[b]\r\nk=v\r\n"},
    };
    for (const Case& c : cases) {
        const std::string out = profileWithValue(c.content, c.section, c.key, c.value).value_or("<refused>");
        EXPECT_EQ(out, c.expected) << c.content;
        EXPECT_EQ(profileValue(out, c.section, c.key), c.value) << c.content;
    }
}

// Both profileEntryStorable and profileWithValue refuse each entry, the latter by returning no
// text: line breaks or NUL in any part, '=' in a key, an empty or blank key, a key starting like a
// section or a comment, an empty section, and ']' or a break in a section.
TEST(IniProfileText, RefusesEntriesThatWouldBreakTheFile) {
    struct Case {
        const char* what;
        std::string section, key, value;
    };
    const Case cases[] = {
        {"value with a line break injecting a section", "a", "k", "x\r\n[b]\r\nevil=1"},
        {"value with LF", "a", "k", "x\ny"},
        {"value with NUL", "a", "k", std::string("x\0y", 3)},
        {"key with '='", "a", "k=1", "v"},
        {"empty key", "a", "", "v"},
        {"blank key", "a", "  ", "v"},
        {"key that reads as a section", "a", "[b", "v"},
        {"key that reads as a comment", "a", ";k", "v"},
        {"empty section", "", "k", "v"},
        {"section with ']'", "a]b", "k", "v"},
        {"section with a line break", "a\nb", "k", "v"},
        // The ']' after it would read as the second byte of a character, so
        // the section could never be found again and every write added one.
        {"section ending in a GBK lead byte", "a\x81", "k", "v"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(profileEntryStorable(c.section, c.key, c.value)) << c.what;
        EXPECT_FALSE(profileWithValue("[a]\nk=old\n", c.section, c.key, c.value).has_value()) << c.what;
    }
    // The second byte of a GBK character is not a ']'.
    EXPECT_TRUE(profileEntryStorable("\x81\x5D", "k", "v"));
}

class IniProfileFile : public ::testing::Test {
protected:
    // The settings file is only named here, not created, so each test starts without it.
    void SetUp() override {
        const char* base = std::getenv("VELMORA_TEST_TMP");
        fs::path parent = base ? base : fs::temp_directory_path().string();
        fs::create_directories(parent);
        folder_ = (parent / "ini-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder_.data()), nullptr);
        file_ = FsPath(folder_ + "/pz.ini.ini");
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string content() const {
        std::ifstream in(file_.str(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
    // disk before the next call.
    void putContent(const std::string& bytes) const {
        std::ofstream(file_.str(), std::ios::binary) << bytes;
    }

    std::string folder_;
    FsPath file_;
};

// A missing file reads empty. The first write creates the file with mode 0600, and later writes
// keep a hand-set mode. Sections and keys stay in the order they were first written, each line
// ends in CR LF, and a rewrite of port changes its value in place.
TEST_F(IniProfileFile, KeysInSeveralSectionsRoundTrip) {
    const std::string edit = utf8ToGbk("编辑框");
    const std::string check = utf8ToGbk("选择框");
    EXPECT_EQ(readProfileString(file_, edit, "k"), "") << "missing file reads empty";

    ASSERT_TRUE(writeProfileString(file_, edit, "port", "8080"));
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "settings are for their owner only";

    ASSERT_TRUE(writeProfileString(file_, check, "port", utf8ToGbk("真")));
    ASSERT_TRUE(writeProfileString(file_, edit, "ip", "0.0.0.0"));
    ASSERT_TRUE(writeProfileString(file_, edit, "port", "9090"));
    EXPECT_EQ(content(), "[" + edit + "]\r\nport=9090\r\nip=0.0.0.0\r\n[" + check + "]\r\nport=" + utf8ToGbk("真") + "\r\n");
    EXPECT_EQ(readProfileString(file_, edit, "port"), "9090");
    EXPECT_EQ(readProfileString(file_, check, "port"), utf8ToGbk("真"));

    // A hand-set mode is kept, and no temporary file is left behind.
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    ASSERT_TRUE(writeProfileString(file_, edit, "ip", "127.0.0.1"));
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // One entry remains in the folder, the settings file itself, so no temporary file from the
    // replacement is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// Every comment, blank line and odd line of the hand-written CR LF file survives byte for byte,
// and the same key in the first section keeps its old value.
TEST_F(IniProfileFile, HandEditedCrlfFileKeepsItsForm) {
    const std::string original = handWritten("\r\n");
    putContent(original);
    const std::string port = utf8ToGbk("编辑框_服务器配置_工作端口");
    ASSERT_TRUE(writeProfileString(file_, utf8ToGbk("其他"), port, "7000"));
    EXPECT_EQ(content(), replaceAll(original, port + "=9090", port + "=7000"));
    EXPECT_EQ(readProfileString(file_, utf8ToGbk("编辑框"), port), "8080");
    EXPECT_EQ(readProfileString(file_, utf8ToGbk("其他"), port), "7000");
}

// Each piece of gbkRun is three bytes, one two-byte character and '='. The size 10239 holds 3413
// whole pieces, while 10240 and 40000 each end on the first byte of a character. The values must
// still come back whole and unchanged.
TEST_F(IniProfileFile, LongValuesComeBackWhole) {
    std::string gbkRun;
    while (gbkRun.size() < 40000) gbkRun += utf8ToGbk("值=");
    for (size_t size : {size_t{10239}, size_t{10240}, size_t{40000}}) {
        std::string value = gbkRun.substr(0, size);
        ASSERT_TRUE(writeProfileString(file_, "s", "long", value));
        EXPECT_EQ(readProfileString(file_, "s", "long"), value) << size;
    }
}

// A write into a missing folder fails without creating that folder, and a refused value leaves an
// existing file's bytes exactly as they were.
TEST_F(IniProfileFile, FailedWritesLeaveTheFileAlone) {
    EXPECT_FALSE(writeProfileString(FsPath(folder_ + "/missing/pz.ini"), "s", "k", "v"));
    EXPECT_FALSE(fs::exists(folder_ + "/missing"));

    putContent("[s]\nk=old\n");
    EXPECT_FALSE(writeProfileString(file_, "s", "k", "new\n[t]"));
    EXPECT_EQ(content(), "[s]\nk=old\n");
}

// Something other than a regular file where the settings file belongs: a
// read is empty and a write fails, at once (a FIFO without a writer would
// hold a blocking open for ever), and what is there stays as it was. A link
// to a regular file is still a settings file.
TEST_F(IniProfileFile, OnlyARegularFileIsASettingsFile) {
    const FsPath fifo = FsPath(folder_ + "/fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const FsPath folder = FsPath(folder_ + "/dir.ini");
    fs::create_directory(folder.str());
    const FsPath device = FsPath(folder_ + "/device.ini");
    fs::create_symlink("/dev/zero", device.str());
    // The entry kind from symlink_status before and after must match, so a failed write neither
    // replaced the entry nor wrote through it.
    for (const FsPath& path : {fifo, folder, device}) {
        SCOPED_TRACE(path.str());
        const fs::file_status before = fs::symlink_status(path.str());
        EXPECT_EQ(readProfileString(path, "s", "k"), "");
        EXPECT_FALSE(writeProfileString(path, "s", "k", "v"));
        EXPECT_EQ(fs::symlink_status(path.str()).type(), before.type());
    }
    EXPECT_EQ(fs::read_symlink(device.str()), "/dev/zero");
    // Three entries remain: the FIFO, the folder and the link to the device.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 3) << "no temporary file left";

    putContent("[s]\nk=v\n");
    const FsPath link = FsPath(folder_ + "/link.ini");
    fs::create_symlink(file_.str(), link.str());
    EXPECT_EQ(readProfileString(link, "s", "k"), "v");
}

// Whoever can write a folder below the data folder cannot send a settings
// write elsewhere: a folder on the way that is a link is not entered, and
// the file in a link's place is replaced, never written through.
TEST_F(IniProfileFile, AWriteStaysInTheDataFolder) {
    const std::string data = folder_ + "/data";
    const std::string outside = folder_ + "/outside";
    fs::create_directories(data);
    fs::create_directories(outside);
    fs::create_symlink(outside, data + "/conf");
    std::ofstream(outside + "/kept.ini") << "[s]\nk=outside\n";
    fs::create_symlink(outside + "/kept.ini", data + "/pz.ini");
    const std::string before = driveRoot();
    // The scratch data folder serves as the data root for just these two writes; the old root is
    // restored before any check runs.
    setDriveRoot(data);
    const bool throughFolderLink = writeProfileString(FsPath(data + "/conf/pz.ini"), "s", "k", "v");
    const bool overFileLink = writeProfileString(FsPath(data + "/pz.ini"), "s", "k", "v");
    setDriveRoot(before);
    EXPECT_FALSE(throughFolderLink);
    EXPECT_FALSE(fs::exists(outside + "/pz.ini"));
    // The write over the file link succeeds by putting a regular file in the link's place.
    // kept.ini outside still has its old k line, read as its second line.
    EXPECT_TRUE(overFileLink);
    EXPECT_EQ(fs::symlink_status(data + "/pz.ini").type(), fs::file_type::regular);
    std::ifstream in(outside + "/kept.ini");
    std::string first;
    std::getline(in, first);
    std::getline(in, first);
    EXPECT_EQ(first, "k=outside");
}

}  // namespace
}  // namespace velmora
