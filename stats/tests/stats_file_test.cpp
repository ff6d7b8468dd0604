// The statistics file: round trips with awkward names and large counts, the
// header's worked example, every way a file can be cut, changed or foreign,
// the set-aside at start, and the atomic save (and its order on the disk).
#include "stats/stats_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/unique_fd.h"
#include "test_support/temp_dir.h"
#include "test_support/test_files.h"

// What a save asks of the disk, in order. This program's own fsync,
// fdatasync and rename calls are wrapped below (the definitions here come
// before the C library's), so a test sees which files were synced before
// which rename, by inode: whatever names or folder descriptors a save uses.
namespace disk_steps {

struct Step {
    enum Kind { Sync, Rename } kind;
    dev_t dev = 0;
    ino_t ino = 0;          // Sync: the file synced; Rename: the file renamed
    dev_t toFolderDev = 0;  // Rename: the folder and name it now has
    ino_t toFolderIno = 0;
    std::string toName;
};

std::atomic<bool> recording{false};
std::mutex mutex;
std::vector<Step> steps;  // guarded by mutex

void add(Step step) {
    std::lock_guard<std::mutex> hold(mutex);
    steps.push_back(std::move(step));
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void noteSync(int fd) {
    struct stat st {};
    if (recording.load() && ::fstat(fd, &st) == 0) add({Step::Sync, st.st_dev, st.st_ino, 0, 0, {}});
}

// Folders and paths as the *at calls take them (AT_FDCWD for plain paths).
void noteRename(int fromDir, const char* from, int toDir, const char* to) {
    if (!recording.load()) return;
    struct stat file {};
    if (::fstatat(fromDir, from, &file, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string target(to);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    struct stat dir {};
    if (::fstatat(toDir, folder.c_str(), &dir, 0) != 0) return;
    add({Step::Rename, file.st_dev, file.st_ino, dir.st_dev, dir.st_ino, target.substr(slash + 1)});
}

}  // namespace disk_steps

extern "C" {

int fsync(int fd) {
    disk_steps::noteSync(fd);
    return disk_steps::real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd) {
    disk_steps::noteSync(fd);
    return disk_steps::real<int (*)(int)>("fdatasync")(fd);
}

int rename(const char* from, const char* to) noexcept {
    disk_steps::noteRename(AT_FDCWD, from, AT_FDCWD, to);
    return disk_steps::real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    disk_steps::noteRename(fromDir, from, toDir, to);
    return disk_steps::real<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    disk_steps::noteRename(fromDir, from, toDir, to);
    return disk_steps::real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from,
                                                                                               toDir, to, flags);
}

}  // extern "C"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A body with a correct end line, so that what is wrong in it is the body.
std::string withEnd(const std::string& body) {
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()),
                              static_cast<uInt>(body.size()));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08lx", crc);
    return body + "end " + buf + "\n";
}

StatsHistory awkwardHistory() {
    StatsHistory h;
    DayCounts d;
    ProjectCounts big;
    big.queries = {std::numeric_limits<uint64_t>::max(), 0, 1, 2};
    big.gxwjBytes = 123456789012345ull;
    big.unknownKey = 7;
    d.projects["demo"] = big;
    d.projects[""].queries[0] = 1;                                     // an empty name
    d.projects["a b%c\n\t"].queries[1] = 2;                            // blank, percent, line break
    d.projects[std::string("\0\x7f\xff", 3)].queries[2] = 3;           // zero, DEL, 0xFF
    d.projects["\xb2\xe2\xca\xd4\x5c"].queries[3] = 4;                 // GBK 测试 and a GBK name ending in 0x5C
    d.files["sub dir/app.zip"] = FileCounts{1, 2, 3, 4, 5};
    d.files["\xe6\xb5\x8b.txt"] = FileCounts{0, 0, 1, 0, 0};  // UTF-8 file name
    d.unknownProjects = 9;
    h.add(19000, d);
    h.add(19002, d);
    DayCounts only;
    only.unknownProjects = 1;
    h.add(18000, only);
    return h;
}

TEST(StatsFile, RoundTripsAwkwardNamesAndLargeCounts) {
    const StatsHistory h = awkwardHistory();
    const std::string bytes = encodeStatsFile(h);
    StatsHistory back;
    std::string why;
    ASSERT_TRUE(decodeStatsFile(bytes, back, &why)) << why;
    EXPECT_EQ(back, h);
    // Every line is printable ASCII.
    for (unsigned char c : bytes) ASSERT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << int(c);
    // An empty history is a file too.
    ASSERT_TRUE(decodeStatsFile(encodeStatsFile(StatsHistory{}), back, &why)) << why;
    EXPECT_EQ(back, StatsHistory{});
}

TEST(StatsFile, TheHeadersWorkedExample) {
    const std::string example =
        "velmora-update-stats 1\n"
        "total\n"
        "u 1\n"
        "p %B2%E2%CA%D4 3 0 0 1 1000 0\n"
        "day 2024-03-05\n"
        "u 1\n"
        "p %B2%E2%CA%D4 3 0 0 1 1000 0\n"
        "end 6214188b\n";
    StatsHistory h;
    DayCounts d;
    d.projects["\xb2\xe2\xca\xd4"].queries = {3, 0, 0, 1};
    d.projects["\xb2\xe2\xca\xd4"].gxwjBytes = 1000;
    d.unknownProjects = 1;
    h.add(*parseDayText("2024-03-05"), d);
    EXPECT_EQ(encodeStatsFile(h), example);
    StatsHistory back;
    std::string why;
    ASSERT_TRUE(decodeStatsFile(example, back, &why)) << why;
    EXPECT_EQ(back, h);
}

TEST(StatsFile, ACutOrChangedFileIsNotRead) {
    const std::string good = encodeStatsFile(awkwardHistory());
    StatsHistory back;
    std::string why;
    // Cut anywhere, as a crash in the middle of a plain write would leave it.
    for (size_t n = 0; n < good.size(); ++n) {
        ASSERT_FALSE(decodeStatsFile(good.substr(0, n), back, &why)) << n;
    }
    // Any byte changed.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        ASSERT_FALSE(decodeStatsFile(bad, back, &why)) << i;
    }
    // Something after the end line.
    EXPECT_FALSE(decodeStatsFile(good + "u 1\n", back, &why));
    EXPECT_FALSE(decodeStatsFile(good + good, back, &why));
}

TEST(StatsFile, BrokenRecordsUnderAGoodCheckSumAreRefused) {
    const std::string head = "velmora-update-stats 1\ntotal\n";
    struct Case {
        const char* what;
        std::string file;
        const char* why;
    };
    const Case cases[] = {
        {"foreign: an INI file", "[section]\nkey=value\n", "not a statistics file"},
        {"foreign: the table's file", std::string("VRDB\x01\x00\x00\x00", 8), "not a statistics file"},
        {"a later version", withEnd("velmora-update-stats 2\ntotal\n"), "not a statistics file"},
        {"empty", "", "not a statistics file"},
        {"no total", withEnd("velmora-update-stats 1\n"), "no total section"},
        {"day before total", withEnd("velmora-update-stats 1\nday 2024-01-01\ntotal\n"), "day before the total"},
        {"second total", withEnd(head + "total\n"), "second total"},
        {"record outside a section", withEnd("velmora-update-stats 1\nu 1\ntotal\n"), "outside a section"},
        {"unknown record", withEnd(head + "x 1\n"), "unknown record"},
        {"blank line", withEnd(head + "\n"), "unknown record"},
        {"days out of order", withEnd(head + "day 2024-01-02\nday 2024-01-01\n"), "out of order"},
        {"same day twice", withEnd(head + "day 2024-01-02\nday 2024-01-02\n"), "out of order"},
        {"not a date", withEnd(head + "day 2024-02-30\n"), "not a date"},
        {"second u", withEnd(head + "u 1\nu 2\n"), "second count"},
        {"too few counts", withEnd(head + "p demo 1 2 3 4 5\n"), "wrong number of fields"},
        {"too many counts", withEnd(head + "f app 1 2 3 4 5 6\n"), "wrong number of fields"},
        {"two blanks", withEnd(head + "p demo  1 2 3 4 5 6\n"), "wrong number of fields"},
        {"leading zero", withEnd(head + "u 01\n"), "not a number"},
        {"sign", withEnd(head + "u +1\n"), "not a number"},
        {"2^64", withEnd(head + "u 18446744073709551616\n"), "not a number"},
        {"bad escape", withEnd(head + "p de%G0 1 2 3 4 5 6\n"), "badly written name"},
        {"lower-case escape", withEnd(head + "p %b2 1 2 3 4 5 6\n"), "badly written name"},
        {"cut escape", withEnd(head + "p de%4 1 2 3 4 5 6\n"), "badly written name"},
        {"escape of a plain byte", withEnd(head + "p %41 1 2 3 4 5 6\n"), "badly written name"},
        {"project twice", withEnd(head + "p a 1 2 3 4 5 6\np a 1 2 3 4 5 6\n"), "named twice"},
        {"file twice", withEnd(head + "f a 1 2 3 4 5\nf a 1 2 3 4 5\n"), "named twice"},
        {"a CR line end", withEnd(head + "u 1\r\n"), "not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatsHistory back;
        std::string why;
        EXPECT_FALSE(decodeStatsFile(c.file, back, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // The same project in two sections is fine.
    StatsHistory back;
    std::string why;
    EXPECT_TRUE(decodeStatsFile(withEnd(head + "p a 1 2 3 4 5 6\nday 2024-01-01\np a 1 2 3 4 5 6\n"), back, &why))
        << why;
}

class StatsFileOnDisk : public ::testing::Test {
protected:
    fs::path dir() const { return tmp.path(); }
    FsPath file() const { return FsPath((tmp.path() / "update-stats.txt").string()); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir tmp;
};

TEST_F(StatsFileOnDisk, BesideTheTable) {
    EXPECT_EQ(statsFileBeside(FsPath("/data/To configure/\xe8\x87\xaa/sjk.dll")).str(),
              "/data/To configure/\xe8\x87\xaa/update-stats.txt");
}

TEST_F(StatsFileOnDisk, SavedAtomicallyForTheOwnerOnly) {
    std::string why;
    ASSERT_TRUE(writeStatsFile(file(), awkwardHistory(), &why)) << why;
    StatsHistory second;
    second.add(19005, awkwardHistory().days.at(19000));
    ASSERT_TRUE(writeStatsFile(file(), second, &why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"update-stats.txt"});  // no temporary file left
    const StatsFileRead r = readStatsFile(file());
    EXPECT_EQ(r.state, StatsFileState::Loaded);
    EXPECT_EQ(r.history, second);
    // A folder that is not there: false with a reason, nothing left behind.
    EXPECT_FALSE(writeStatsFile(FsPath((dir() / "missing" / "update-stats.txt").string()), second, &why));
    EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
}

// A power loss right after the rename must find the new counts whole: the
// temporary file is synced before it takes the file's name, and the folder
// after, so that the name lasts. Both for a first save and for one that
// replaces a file.
TEST_F(StatsFileOnDisk, ASaveIsOnTheDiskBeforeItTakesTheFilesName) {
    using disk_steps::Step;
    struct stat folder {};
    ASSERT_EQ(::stat(dir().c_str(), &folder), 0);
    for (const char* what : {"first save", "replacing save"}) {
        SCOPED_TRACE(what);
        {
            std::lock_guard<std::mutex> hold(disk_steps::mutex);
            disk_steps::steps.clear();
        }
        disk_steps::recording = true;
        std::string why;
        const bool saved = writeStatsFile(file(), awkwardHistory(), &why);
        disk_steps::recording = false;
        ASSERT_TRUE(saved) << why;
        std::lock_guard<std::mutex> hold(disk_steps::mutex);
        const std::vector<Step>& steps = disk_steps::steps;
        const auto named = std::find_if(steps.begin(), steps.end(), [&](const Step& s) {
            return s.kind == Step::Rename && s.toFolderDev == folder.st_dev && s.toFolderIno == folder.st_ino &&
                   s.toName == "update-stats.txt";
        });
        ASSERT_NE(named, steps.end()) << "the file did not get its name by a rename";
        struct stat savedFile {};
        ASSERT_EQ(::stat(file().c_str(), &savedFile), 0);
        EXPECT_EQ(named->ino, savedFile.st_ino);
        const auto syncOf = [](dev_t dev, ino_t ino) {
            return [=](const Step& s) { return s.kind == Step::Sync && s.dev == dev && s.ino == ino; };
        };
        EXPECT_NE(std::find_if(steps.begin(), named, syncOf(named->dev, named->ino)), named)
            << "renamed before its bytes were synced";
        EXPECT_NE(std::find_if(named, steps.end(), syncOf(folder.st_dev, folder.st_ino)), steps.end())
            << "the folder was not synced after the rename";
    }
}

TEST_F(StatsFileOnDisk, MissingIsAFreshStart) {
    const StatsFileRead r = readStatsFile(file());
    EXPECT_EQ(r.state, StatsFileState::Missing);
    const StatsFileOpen o = openStatsFile(file());
    EXPECT_TRUE(o.message.empty());
    EXPECT_EQ(o.history, StatsHistory{});
    EXPECT_TRUE(names().empty());
}

TEST_F(StatsFileOnDisk, ADamagedFileIsSetAsideAndKept) {
    std::string good = encodeStatsFile(awkwardHistory());
    const std::string cut = good.substr(0, good.size() / 2);
    writeFile(dir() / "update-stats.txt", cut);
    // Reading alone changes nothing.
    EXPECT_EQ(readStatsFile(file()).state, StatsFileState::Unusable);
    EXPECT_EQ(names(), std::vector<std::string>{"update-stats.txt"});

    const StatsFileOpen o = openStatsFile(file());
    EXPECT_EQ(o.history, StatsHistory{});
    EXPECT_NE(o.message.find("cut short"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find(o.setAsideAs.str()), std::string::npos) << o.message;
    EXPECT_FALSE(fs::exists(file().str()));
    EXPECT_EQ(fileBytes(o.setAsideAs.str()), cut);
    EXPECT_EQ(o.setAsideAs.str().rfind(file().str() + ".damaged-", 0), 0u) << o.setAsideAs.str();

    // A second one within the same second does not overwrite the first.
    writeFile(dir() / "update-stats.txt", "foreign");
    const StatsFileOpen again = openStatsFile(file());
    EXPECT_NE(again.message.find("not a statistics file"), std::string::npos) << again.message;
    EXPECT_EQ(fileBytes(o.setAsideAs.str()), cut);
    EXPECT_EQ(fileBytes(again.setAsideAs.str()), "foreign");
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(StatsFileOnDisk, WhatIsNoRegularFileIsSetAsideWithoutWaiting) {
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
        const char* why;
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
        {"symbolic link", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); }, "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir local;
        const FsPath f((local.path() / "update-stats.txt").string());
        c.make(f.str());
        const StatsFileOpen o = openStatsFile(f);
        EXPECT_NE(o.message.find(c.why), std::string::npos) << o.message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.str())));
        EXPECT_TRUE(fs::exists(fs::symlink_status(o.setAsideAs.str())));
        std::string why;
        EXPECT_TRUE(writeStatsFile(f, awkwardHistory(), &why)) << why;
    }
}

// Reading keeps only the names asked for: the records of others are read
// (the file must still be sound) and dropped, so that what a read holds is
// bounded by the table and the public folder, not by the file.
TEST(StatsFile, RecordsOfNamesNotKeptAreDroppedAtLoad) {
    StatsHistory h = awkwardHistory();
    DayCounts bomb;
    for (int i = 0; i < 20000; ++i) bomb.files["junk/" + std::to_string(i)].whole = 1;
    for (int i = 0; i < 1000; ++i) bomb.projects["gone" + std::to_string(i)].queries[0] = 1;
    bomb.files[std::string(kOtherFiles)].whole = 3;
    h.add(19001, bomb);
    StatsNameFilter keep;
    keep.project = [](std::string_view n) { return n == "demo"; };
    keep.file = [](std::string_view n) { return n == "sub dir/app.zip"; };
    StatsHistory back;
    std::string why;
    ASSERT_TRUE(decodeStatsFile(encodeStatsFile(h), back, &why, keep)) << why;
    EXPECT_EQ(back.total.projects.size(), 1u);
    EXPECT_EQ(back.total.projects.at("demo"), h.total.projects.at("demo"));
    ASSERT_EQ(back.total.files.size(), 2u);
    EXPECT_EQ(back.total.files.at("sub dir/app.zip"), h.total.files.at("sub dir/app.zip"));
    EXPECT_EQ(back.total.files.at(std::string(kOtherFiles)).whole, 3u) << "the other files are always kept";
    EXPECT_EQ(back.days.at(19001).files.size(), 1u);
    EXPECT_EQ(back.total.unknownProjects, h.total.unknownProjects);

    // A damaged file is refused all the same, also where only dropped
    // names stand.
    std::string bytes = encodeStatsFile(h);
    bytes[bytes.find("junk/77 ") + 1] = 'J';
    EXPECT_FALSE(decodeStatsFile(bytes, back, &why, keep));
    EXPECT_NE(why.find("check sum"), std::string::npos) << why;
    // A line longer than any valid one is refused without being kept.
    const std::string head = "velmora-update-stats 1\ntotal\n";
    EXPECT_FALSE(decodeStatsFile(withEnd(head + "p " + std::string(100000, 'x') + " 1 2 3 4 5 6\n"), back, &why));
    EXPECT_NE(why.find("longer than"), std::string::npos) << why;
}

TEST_F(StatsFileOnDisk, ReadingTellsHowManyRecordsWereDropped) {
    StatsHistory h = awkwardHistory();
    std::string why;
    ASSERT_TRUE(writeStatsFile(file(), h, &why)) << why;
    StatsNameFilter keep;
    keep.project = [](std::string_view n) { return n == "demo"; };
    const StatsFileRead r = readStatsFile(file(), keep);
    ASSERT_EQ(r.state, StatsFileState::Loaded) << r.why;
    EXPECT_EQ(r.dropped, 3u * (h.total.projects.size() - 1));  // the total and two days
    const StatsFileOpen o = openStatsFile(file(), keep);
    EXPECT_NE(o.message.find("dropped"), std::string::npos) << o.message;
    EXPECT_EQ(names(), std::vector<std::string>{"update-stats.txt"}) << "a sound file stays where it is";
}

// Temporary files of saves that a crash ended go; one that a save holds
// (locked) stays, and so does every other file.
TEST_F(StatsFileOnDisk, LeftoversOfCrashedSavesAreRemovedButNotARunningSave) {
    std::string why;
    ASSERT_TRUE(writeStatsFile(file(), awkwardHistory(), &why)) << why;
    writeFile(dir() / "update-stats.txt.tmp-1-crashed", "half");
    writeFile(dir() / "update-stats.txt.tmp-2-crashed", "half");
    fs::create_symlink("/etc/hostname", dir() / "update-stats.txt.tmp-link");
    writeFile(dir() / "update-stats.txt.tmp-running", "under way");
    writeFile(dir() / "other.tmp-1", "not ours");
    UniqueFd running(::open((dir() / "update-stats.txt.tmp-running").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);
    EXPECT_EQ(removeStatsLeftovers(file()), 3);
    EXPECT_EQ(names(), (std::vector<std::string>{"other.tmp-1", "update-stats.txt", "update-stats.txt.tmp-running"}));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    running.reset();
    EXPECT_EQ(removeStatsLeftovers(file()), 1);
}

}  // namespace
}  // namespace velmora
