// The database file through MemDatabase: exact bytes, round trips, the
// errors of open and save, damaged files, and the atomic replacement.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include "platform/text_codec.h"
#include "store/database_file.h"
#include "store/mem_database.h"
#include "store/rc4.h"
#include "store/rle_codec.h"
#include "store/store_error.h"
#include "store_fixture.h"

namespace velmora {
namespace {

using testing::hexBytes;
using testing::projectFields;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

Bytes le(int32_t v) {
    Bytes out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return out;
}

Bytes cell(const Bytes& content) {
    return le(static_cast<int32_t>(content.size())) + content;
}

const Bytes kPlain("ZKT\0", 4);
const Bytes kCipher("ZKT ", 4);

// A project table with one record named "demo", the state that failed opens must leave alone.
MemDatabase demoTable() {
    MemDatabase db;
    EXPECT_TRUE(db.create(projectFields()));
    EXPECT_TRUE(db.addRecord({"1", "demo", "1", "2.0", "http://x/", "payload"}));
    return db;
}

void expectDemoTable(MemDatabase& db, const std::string& context) {
    EXPECT_EQ(db.fieldCount(), 6) << context;
    EXPECT_EQ(db.recordCount(), 1) << context;
    EXPECT_TRUE(db.find("demo", 2)) << context;
    EXPECT_EQ(db.getValue(6), "payload") << context;
}

TEST(DatabaseFile, FreshProjectTableIsStoredUnpacked) {
    ScratchDir dir;
    MemDatabase db;
    ASSERT_TRUE(db.create(projectFields()));
    ASSERT_TRUE(db.save(dir.file("sjk.dll"), ""));

    Bytes image = le(2) + le(6) + le(12);
    for (const auto& f : projectFields()) image += cell(f.name);
    for (const auto& f : projectFields()) image += cell(le(f.type));
    ASSERT_EQ(image.size(), 124u);
    ASSERT_EQ(rlePack(image).size(), 145u);  // packing would not pay
    EXPECT_EQ(readFile(dir.file("sjk.dll")), kPlain + le(0) + image);
}

TEST(DatabaseFile, OneFieldTableHasTheDocumentedImage) {
    ScratchDir dir;
    MemDatabase db;
    ASSERT_TRUE(db.create({{"A", 3}}));
    ASSERT_TRUE(db.save(dir.file("a.db"), ""));
    EXPECT_EQ(readFile(dir.file("a.db")),
              kPlain + le(0) + hexBytes("02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 41 04 00 00 00 03 00 00 00"));
}

TEST(DatabaseFile, PackedFileHoldsLengthAndMaskedStream) {
    ScratchDir dir;
    MemDatabase db;
    ASSERT_TRUE(db.create({{"A", 3}}));
    ASSERT_TRUE(db.addRecord({Bytes(1000, 'x')}));
    ASSERT_TRUE(db.save(dir.file("p.db"), ""));
    Bytes image = le(3) + le(1) + le(3) + cell("A") + cell(le(3)) + cell(Bytes(1000, 'x'));
    Bytes stream = rlePack(image);
    for (char& b : stream) b = static_cast<char>(b ^ static_cast<char>(image.size() % 256));
    EXPECT_EQ(readFile(dir.file("p.db")), kPlain + le(static_cast<int32_t>(image.size())) + stream);
}

// A table that exercises what a round trip must keep: GBK names, every type
// code, empty cells, zero bytes, and one 10 MiB cell.
MemDatabase richTable(bool bigCellIsNoise) {
    MemDatabase db;
    std::vector<FieldDescriptor> fields = projectFields();
    fields.push_back({utf8ToGbk("备注"), -7});
    EXPECT_TRUE(db.create(fields));
    EXPECT_TRUE(db.addRecord({"1", utf8ToGbk("演示项目"), "1", "1.0.3", "http://example.test/a.exe", ""}));
    EXPECT_TRUE(db.appendBlank());
    EXPECT_TRUE(db.addRecord({"3", Bytes("\0\0\0bin\0ary\0", 12), "", Bytes(1, '\0'), "", Bytes(300, '\0'),
                              Bytes("\xFF\xFE\x00\x01", 4)}));
    std::mt19937 rng(11);
    Bytes big(10u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = bigCellIsNoise ? static_cast<char>(rng()) : static_cast<char>((i / 1000) % 3 == 0 ? rng() : 0);
    EXPECT_TRUE(db.addRecord({"4", "big", "1", "9", "", big}));
    return db;
}

void expectSameTable(MemDatabase& a, MemDatabase& b, const std::string& context) {
    ASSERT_EQ(a.fieldCount(), b.fieldCount()) << context;
    ASSERT_EQ(a.recordCount(), b.recordCount()) << context;
    for (int32_t c = 1; c <= a.fieldCount(); ++c) {
        EXPECT_EQ(a.fieldName(c), b.fieldName(c)) << context << " column " << c;
        EXPECT_EQ(a.fieldType(c), b.fieldType(c)) << context << " column " << c;
    }
    for (int32_t r = 1; r <= a.recordCount(); ++r) {
        a.goTo(r);
        b.goTo(r);
        for (int32_t c = 1; c <= a.fieldCount(); ++c)
            EXPECT_TRUE(a.getValue(c) == b.getValue(c)) << context << " record " << r << " column " << c;
    }
}

TEST(DatabaseFile, RoundTripsPlainAndEnciphered) {
    struct Case {
        const char* name;
        Text password;
        bool noise;
    };
    const Case cases[] = {
        {"plain, packed", "", false},
        {"plain, stored unpacked", "", true},
        {"enciphered", "secret", false},
        {"enciphered with a GBK password", utf8ToGbk("密码"), true},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        MemDatabase original = richTable(c.noise);
        original.goTo(3);
        ASSERT_TRUE(original.save(dir.file("rt.db"), c.password)) << c.name;
        EXPECT_EQ(original.currentRecord(), 3) << c.name;
        EXPECT_EQ(original.probeFile(dir.file("rt.db")), c.password.empty() ? 1 : 2) << c.name;

        MemDatabase loaded;
        loaded.goTo(5);
        loaded.setValue(99, "");  // leaves error 9, which a successful open keeps
        ASSERT_TRUE(loaded.open(dir.file("rt.db"), c.password)) << c.name;
        EXPECT_EQ(loaded.currentRecord(), 1) << c.name;
        EXPECT_EQ(loaded.errorCode(), kErrNoFieldOrRecord) << c.name;
        EXPECT_EQ(loaded.fieldIndex(utf8ToGbk("备注")), 7) << c.name;
        expectSameTable(original, loaded, c.name);
    }
}

TEST(DatabaseFile, EncipheredFileIsMarkerAndImageUnderOneKeystream) {
    // The enciphered form holds the same packed image as the plain one, behind
    // the marker, all enciphered by one keystream that starts at the marker.
    // A writer that left the marker plain or restarted the keystream for the
    // image would still read its own files back, so the bytes are checked.
    ScratchDir dir;
    for (bool packed : {false, true}) {
        MemDatabase db = demoTable();
        if (packed) {
            ASSERT_TRUE(db.addRecord({"2", "zeros", "", "", "", Bytes(4000, '\0')}));
        }
        ASSERT_TRUE(db.save(dir.file("plain.db"), ""));
        ASSERT_TRUE(db.save(dir.file("locked.db"), "pw"));
        const Bytes plain = readFile(dir.file("plain.db"));
        const Bytes locked = readFile(dir.file("locked.db"));
        ASSERT_EQ(plain.substr(0, 4), kPlain);
        EXPECT_EQ(plain.substr(4, 4) == le(0), !packed) << "packed " << packed;
        ASSERT_EQ(locked.substr(0, 4), kCipher);
        Bytes content = locked.substr(4);
        Rc4("pw").apply(content.data(), content.size());
        EXPECT_EQ(content, Bytes(kPasswordMarker, 2) + plain.substr(4)) << "packed " << packed;
        // The magic decides the form: a password given for a plain file is not used.
        MemDatabase loaded;
        ASSERT_TRUE(loaded.open(dir.file("plain.db"), "pw")) << "packed " << packed;
        expectSameTable(db, loaded, packed ? "plain file, password given, packed" : "plain file, password given");
    }
}

TEST(DatabaseFile, KeyBytesBeyondThe256thHaveNoEffect) {
    ScratchDir dir;
    MemDatabase db = demoTable();
    Text longPassword;
    for (int i = 0; i < 300; ++i) longPassword.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(db.save(dir.file("k.db"), longPassword));
    MemDatabase loaded;
    ASSERT_TRUE(loaded.open(dir.file("k.db"), longPassword.substr(0, 256)));
    expectDemoTable(loaded, "first 256 key bytes");
}

TEST(DatabaseFile, OpenRefusesWhatIsNotAReadableDatabase) {
    ScratchDir dir;
    MemDatabase source = demoTable();
    ASSERT_TRUE(source.save(dir.file("locked.db"), "right"));
    ::mkdir(dir.file("folder").c_str(), 0700);
    struct Case {
        const char* name;
        std::optional<Bytes> content;  // nullopt: use the file as it is
        std::string file;
        Text password;
        int32_t error;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, "missing.db", "", kErrNotDatabase},
        {"a folder", std::nullopt, "folder", "", kErrNotDatabase},
        {"empty file", Bytes(), "empty.db", "", kErrNotDatabase},
        {"three bytes", Bytes("ZKT"), "three.db", "", kErrNotDatabase},
        {"text file", Bytes("[section]\nkey=value\n"), "text.db", "", kErrNotDatabase},
        {"enciphered, empty password", std::nullopt, "locked.db", "", kErrEmptyPassword},
        {"enciphered, wrong password", std::nullopt, "locked.db", "wrong", kErrBadPassword},
        {"enciphered magic only", kCipher, "cmagic.db", "any", kErrBadPassword},
        {"enciphered magic and one byte", kCipher + "x", "cmagic1.db", "any", kErrBadPassword},
        {"plain magic only", kPlain, "pmagic.db", "", kErrCannotLoad},
        {"plain magic, two bytes", kPlain + "\0\0", "pmagic2.db", "", kErrCannotLoad},
    };
    for (const auto& c : cases) {
        if (c.content) writeFile(dir.file(c.file), *c.content);
        MemDatabase db = demoTable();
        EXPECT_FALSE(db.open(dir.file(c.file), c.password)) << c.name;
        EXPECT_EQ(db.errorCode(), c.error) << c.name;
        expectDemoTable(db, c.name);
    }
}

TEST(DatabaseFile, DamagedImagesAreRefusedAndKeepThePreviousTable) {
    const Bytes goodImage = le(2) + le(1) + le(2) + cell("A") + cell(le(3));
    const auto mask = static_cast<char>(goodImage.size() % 256);
    auto masked = [mask](Bytes stream) {
        for (char& b : stream) b = static_cast<char>(b ^ mask);
        return stream;
    };
    const Bytes goodStream = rlePack(goodImage);
    const Bytes L = le(static_cast<int32_t>(goodImage.size()));
    struct Case {
        const char* name;
        Bytes packedImage;
    };
    const Case cases[] = {
        {"negative L", le(-25) + goodStream},
        {"image shorter than its counts", le(0) + le(2) + le(1)},
        {"row count below 2", le(0) + le(1) + le(1) + le(1) + cell("A")},
        {"no fields", le(0) + le(2) + le(0) + le(0)},
        {"negative field count", le(0) + le(2) + le(-1) + le(-2)},
        {"negative cell count", le(0) + le(2) + le(1) + le(-1)},
        {"cell count not rows x fields", le(0) + le(2) + le(1) + le(3) + cell("A") + cell(le(3)) + cell("")},
        {"cell count beyond the data", le(0) + le(2) + le(1'000'000'000) + le(2'000'000'000)},
        {"negative cell length", le(0) + le(2) + le(1) + le(2) + le(-1) + cell(le(3))},
        {"cell cut off", le(0) + le(2) + le(1) + le(2) + cell("A") + le(4) + "\3\0"},
        {"cell length far beyond the data", le(0) + le(2) + le(1) + le(2) + le(0x7FFFFFFF) + "A"},
        {"missing last cell", le(0) + le(2) + le(1) + le(2) + cell("A")},
        {"packed stream overruns L", L + masked(goodStream + hexBytes("01 41"))},
        {"packed stream ends inside a packet", L + masked(goodStream.substr(0, goodStream.size() - 1))},
        {"packed stream ends inside a run", L + masked(goodStream + hexBytes("00"))},
        {"packed stream short of L", le(static_cast<int32_t>(goodImage.size() + 1)) +
                                         masked(goodStream)},
        {"L far beyond what the stream can give", le(0x7FFFFFFF) + hexBytes("00 FF 00")},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        writeFile(dir.file("bad.db"), kPlain + c.packedImage);
        MemDatabase db = demoTable();
        EXPECT_FALSE(db.open(dir.file("bad.db"), "")) << c.name;
        EXPECT_EQ(db.errorCode(), kErrCannotLoad) << c.name;
        expectDemoTable(db, c.name);
    }
    // The same damage behind a correct password is still error 5.
    Bytes content = Bytes(kPasswordMarker, 2) + le(0) + le(1) + le(1) + le(1);
    Rc4("pw").apply(content.data(), content.size());
    writeFile(dir.file("bad.db"), kCipher + content);
    MemDatabase db = demoTable();
    EXPECT_FALSE(db.open(dir.file("bad.db"), "pw"));
    EXPECT_EQ(db.errorCode(), kErrCannotLoad);
    expectDemoTable(db, "enciphered damage");
    // And the reference image itself loads, so the cases above fail for their damage alone.
    writeFile(dir.file("good.db"), kPlain + L + masked(goodStream));
    ASSERT_TRUE(db.open(dir.file("good.db"), ""));
    EXPECT_EQ(db.fieldName(1), "A");
    EXPECT_EQ(db.recordCount(), 0);
}

// A sound image of 10,000,000 empty cells packs into under a megabyte, but
// every cell costs memory of its own: it is refused as damaged, before the
// cells are made. A table as large as people make opens.
TEST(DatabaseFile, ATableOfFarMoreCellsThanItsFileHasBytesIsRefused) {
    constexpr int32_t kCells = 10'000'000;
    Bytes image = le(kCells) + le(1) + le(kCells) + cell("A") + cell(le(3));
    image.append(static_cast<size_t>(kCells - 2) * 4, '\0');
    Bytes stream = rlePack(image);
    const auto mask = static_cast<char>(image.size() % 256);
    for (char& b : stream) b = static_cast<char>(b ^ mask);
    ScratchDir dir;
    const Bytes file = kPlain + le(static_cast<int32_t>(image.size())) + stream;
    writeFile(dir.file("bomb.db"), file);
    std::cout << "a sound table of " << kCells << " empty cells in a file of " << file.size() << " bytes\n";
    MemDatabase db = demoTable();
    EXPECT_FALSE(db.open(dir.file("bomb.db"), ""));
    EXPECT_EQ(db.errorCode(), kErrCannotLoad);
    expectDemoTable(db, "bomb");

    // 200,000 projects (1,200,000 cells, above the floor of 2^20) with short
    // texts: more cells than any publisher keeps, and it opens.
    MemDatabase big;
    ASSERT_TRUE(big.create(projectFields()));
    for (int i = 1; i <= 200'000; ++i) {
        const std::string id = std::to_string(i);
        ASSERT_TRUE(big.addRecord({id, "p" + id, "1", "1.0", "", ""}));
    }
    ASSERT_TRUE(big.save(dir.file("big.db"), ""));
    std::cout << "200,000 projects: a file of " << std::filesystem::file_size(dir.file("big.db")) << " bytes\n";
    MemDatabase back;
    ASSERT_TRUE(back.open(dir.file("big.db"), ""));
    EXPECT_EQ(back.recordCount(), 200'000);
}

TEST(DatabaseFile, TypeCellsOfOtherLengthsLoadAndKeepTheirBytes) {
    // A type cell is meant to hold 4 bytes, but nothing in the file says so.
    // A shorter one reads its missing high bytes as zero, a longer one its
    // first four; either way the cell is kept as it was and saved back.
    ScratchDir dir;
    const Bytes image = le(2) + le(3) + le(6) + cell("a") + cell("b") + cell("c") + cell("") + cell("\x07") +
                        cell(hexBytes("01 02 03 84 05 06"));
    writeFile(dir.file("types.db"), kPlain + le(0) + image);
    MemDatabase db;
    ASSERT_TRUE(db.open(dir.file("types.db"), ""));
    EXPECT_EQ(db.fieldType(1), 0);
    EXPECT_EQ(db.fieldType(2), 7);
    EXPECT_EQ(db.fieldType(3), static_cast<int32_t>(0x84030201u));
    EXPECT_EQ(db.errorCode(), 0);
    ASSERT_TRUE(db.save(dir.file("again.db"), ""));
    EXPECT_EQ(readFile(dir.file("again.db")), kPlain + le(0) + image);
}

TEST(DatabaseFile, SaveFailuresLeaveTableAndFolderAlone) {
    ScratchDir dir;
    ::mkdir(dir.file("folder").c_str(), 0700);
    struct Case {
        const char* name;
        bool withTable;
        std::string path;
        int32_t error;
    };
    const Case cases[] = {
        {"no table", false, dir.file("t.db"), kErrCannotBuild},
        {"folder does not exist", true, dir.file("nowhere/t.db"), kErrCannotWrite},
        {"target is a folder", true, dir.file("folder"), kErrCannotWrite},
        {"empty path", true, "", kErrCannotWrite},
    };
    for (const auto& c : cases) {
        MemDatabase db = c.withTable ? demoTable() : MemDatabase();
        EXPECT_FALSE(db.save(c.path, "")) << c.name;
        EXPECT_EQ(db.errorCode(), c.error) << c.name;
        if (c.withTable) expectDemoTable(db, c.name);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"}) << c.name << ": no file left behind";
    }
}

TEST(DatabaseFile, SaveReplacesTheFileAsAWholeAndOwnerOnly) {
    ScratchDir dir;
    const std::string path = dir.file("sjk.dll");
    writeFile(path, "old content");
    ::chmod(path.c_str(), 0644);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    MemDatabase db = demoTable();
    ASSERT_TRUE(db.save(path, ""));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // A new file was renamed into place; the old one was never rewritten where it stood.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"sjk.dll"});
    MemDatabase loaded;
    ASSERT_TRUE(loaded.open(path, ""));
    expectDemoTable(loaded, "reloaded");
}

// Child of FailedSaveLeavesTheOldFileWhole: saves 1 MiB of noise with file
// writes limited to 64 KiB. Exit code 0 when the save failed with error 7.
int saveUnderFileSizeLimit(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    MemDatabase db = demoTable();
    std::mt19937 rng(1);
    Bytes noise(1u << 20, '\0');
    for (char& b : noise) b = static_cast<char>(rng());
    if (!db.addRecord({"2", "big", "", "", "", noise})) return 2;
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return !db.save(path, "") && db.errorCode() == kErrCannotWrite ? 0 : 1;
}

// Child of FifoIsRefusedWithoutWaitingForAWriter. Exit code 0 when probe
// and open both refused the FIFO and the table stayed.
int probeAndOpenWithinAnAlarm(const std::string& path) {
    ::alarm(30);
    MemDatabase db = demoTable();
    const bool probed = db.probeFile(path) == -1;
    const bool refused = !db.open(path, "") && db.errorCode() == kErrNotDatabase && db.recordCount() == 1;
    // The same by file-system name.
    const FsPath file(path);
    const bool probedAt = db.probeFile(file) == -1;
    const bool refusedAt = !db.open(file, "") && db.errorCode() == kErrNotDatabase && db.recordCount() == 1;
    return probed && refused && probedAt && refusedAt ? 0 : 1;
}

TEST(DatabaseFile, FailedSaveLeavesTheOldFileWhole) {
    // The write is cut off part-way by a file size limit, as a full disk
    // would: the previous file must still be there, byte for byte, and the
    // temporary file gone. Run in a child so that the limit stays there.
    ScratchDir dir;
    const std::string path = dir.file("sjk.dll");
    MemDatabase old = demoTable();
    ASSERT_TRUE(old.save(path, ""));
    const Bytes before = readFile(path);

    EXPECT_EXIT(std::_Exit(saveUnderFileSizeLimit(path)), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"sjk.dll"});
}

TEST(DatabaseFile, FifoIsRefusedWithoutWaitingForAWriter) {
    // A FIFO with no writer: a blocking open would wait for ever. The calls
    // run in a child with an alarm as the bound, so a fault fails the test
    // instead of hanging it.
    ScratchDir dir;
    const std::string path = dir.file("fifo.db");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EXIT(std::_Exit(probeAndOpenWithinAnAlarm(path)), ::testing::ExitedWithCode(0), "");
}

TEST(DatabaseFile, PathsAreGbkTextNamedInUtf8OnDisk) {
    ScratchDir dir;
    MemDatabase db = demoTable();
    const Text gbkPath = utf8ToGbk(dir.file("自动更新服务器.dll"));
    ASSERT_TRUE(db.save(gbkPath, ""));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"自动更新服务器.dll"});
    EXPECT_EQ(db.probeFile(gbkPath), 1);
    MemDatabase loaded;
    ASSERT_TRUE(loaded.open(gbkPath, ""));
    expectDemoTable(loaded, "GBK path");
}

// By file-system name every folder name Linux allows works, also one GBK
// cannot write; a GBK text that is the name's lenient conversion (what a
// path shown as text becomes) names no file and is refused, never decoded
// into another name.
TEST(DatabaseFile, FileSystemNamesOfAnyFolderWork) {
    const std::string folders[] = {"plain", "数据 文件夹", "bjørn-straße-\xF0\x9F\x93\xA6", "運行", "with space", "latin1-bj\xF8rn"};
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        ScratchDir dir;
        ASSERT_EQ(::mkdir(dir.file(folder).c_str(), 0700), 0);
        const FsPath file = FsPath(dir.file(folder) + "/sjk.dll");
        MemDatabase db = demoTable();
        ASSERT_TRUE(db.save(file, ""));
        EXPECT_EQ(db.probeFile(file), 1);
        MemDatabase loaded;
        ASSERT_TRUE(loaded.open(file, ""));
        expectDemoTable(loaded, folder);
        ASSERT_TRUE(db.save(file, "pw"));
        EXPECT_EQ(db.probeFile(file), 2);
        ASSERT_TRUE(loaded.open(file, "pw"));
        expectDemoTable(loaded, folder + " enciphered");
    }
    ScratchDir dir;
    ASSERT_EQ(::mkdir(dir.file("bjørn").c_str(), 0700), 0);
    const Text shown = utf8ToGbk(dir.file("bjørn") + "/sjk.dll");
    MemDatabase db = demoTable();
    EXPECT_FALSE(db.save(shown, ""));
    EXPECT_EQ(db.errorCode(), kErrCannotWrite);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"bjørn"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("bjørn")));
}

TEST(DatabaseFile, ProbeReadsOnlyTheMagic) {
    ScratchDir dir;
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("short"), "ZKT");
    writeFile(dir.file("plain"), kPlain + "anything");
    writeFile(dir.file("cipher"), kCipher);
    writeFile(dir.file("text"), "hello world");
    ::mkdir(dir.file("folder").c_str(), 0700);
    const std::pair<const char*, int32_t> cases[] = {
        {"missing", -1}, {"folder", -1}, {"empty", 0}, {"short", 0},
        {"plain", 1},    {"cipher", 2},  {"text", 0},
    };
    MemDatabase db;
    for (const auto& [name, kind] : cases) EXPECT_EQ(db.probeFile(dir.file(name)), kind) << name;
    EXPECT_EQ(db.errorCode(), 0);
}

}  // namespace
}  // namespace velmora
