// The release history beside the table: its text form survives any bytes and
// refuses damage; the editor records every change a client can see (and
// nothing else); the history follows renames and removals, keeps its bound,
// keeps each release's update file by content, and comes back in line with
// the table after a crash between the two saves.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "platform/text_codec.h"
#include "projects/project_editor.h"
#include "projects/project_table_file.h"
#include "projects/release_keeper.h"
#include "projects/sha256.h"
#include "test_support/temp_dir.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

Release release(uint64_t number, const std::string& version, const std::string& data = "") {
    return Release{number, {"1", version, "http://dl/" + version, data.size(), sha256Hex(data)}, 1700000000,
                   ReleaseSource::Command};
}

// The book mixes the hard cases: a GBK name holding a newline, a version holding a NUL and a 0xff
// byte, an empty version, a non-default source, a staged release, and a project whose name is
// empty. Parsing the serialized text must give back an equal book.
TEST(ReleaseBookTest, AnyBytesSurviveTheTextForm) {
    ReleaseBook book;
    ProjectReleases& p = book.projects[utf8ToGbk("测试 a\nb")];
    p.nextNumber = 9;
    // The explicit length of 6 keeps the embedded NUL and the bytes after it, which a plain
    // literal would cut off.
    p.history.push_back(release(3, std::string("1.0\0\xff ", 6)));
    p.history.push_back(release(5, "", "DATA"));
    p.history.back().source = ReleaseSource::Rollback;
    p.staged = StagedRelease{release(8, "2.0", "NEW"), 37};
    book.projects[""].history.push_back(release(1, "x"));
    book.projects[""].nextNumber = 2;
    std::string why;
    std::optional<ReleaseBook> back = ReleaseBook::parse(book.serialize(), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(*back, book);
}

TEST(ReleaseBookTest, DamagedTextsAreRefusedWhole) {
    ReleaseBook book;
    book.projects["demo"].history.push_back(release(1, "1.0", "D"));
    book.projects["demo"].nextNumber = 3;
    book.projects["demo"].staged = StagedRelease{release(2, "2.0"), 10};
    // The damaged texts below are either cut from this well-formed text or written by hand, each
    // differing from a valid form in the one respect its `what` names.
    const std::string good = book.serialize();
    const std::string digest = sha256Hex("D");
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"cut before the end line", good.substr(0, good.size() - 4)},
        {"cut inside a line", good.substr(0, good.size() / 2)},
        {"another header", "velmora-releases 2\nend\n"},
        {"text after the end", good + "project 61 1\n"},
        {"a release before any project", "velmora-releases 1\nrelease 1 0 command 0 " + sha256Hex("") +
                                             " - - -\nend\n"},
        {"an unknown source", "velmora-releases 1\nproject 61 2\nrelease 1 0 somewhere 1 " + digest +
                                  " 31 - -\nend\n"},
        {"a short digest", "velmora-releases 1\nproject 61 2\nrelease 1 0 command 1 abc 31 - -\nend\n"},
        {"odd hex", "velmora-releases 1\nproject 61 2\nrelease 1 0 command 1 " + digest + " 3 - -\nend\n"},
        {"a number beyond the count", "velmora-releases 1\nproject 61 2\nrelease 2 0 command 1 " + digest +
                                          " 31 - -\nend\n"},
        {"percent 0", "velmora-releases 1\nproject 61 2\nstaged 0 1 0 command 1 " + digest + " 31 - -\nend\n"},
        {"percent 101", "velmora-releases 1\nproject 61 2\nstaged 101 1 0 command 1 " + digest + " 31 - -\nend\n"},
        {"two staged", "velmora-releases 1\nproject 61 3\nstaged 5 1 0 command 1 " + digest +
                           " 31 - -\nstaged 5 2 0 command 1 " + digest + " 31 - -\nend\n"},
        {"a project twice", "velmora-releases 1\nproject 61 1\nproject 61 1\nend\n"},
        {"a missing field", "velmora-releases 1\nproject 61 2\nrelease 1 0 command 1 " + digest + " 31 -\nend\n"},
    };
    // Refusal must be whole: parse returns nothing at all, and it must also fill in a reason.
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(ReleaseBook::parse(c.text, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// A saved table of one project, "demo", with its editor recording releases.
class ReleaseHistoryTest : public ::testing::Test {
protected:
    // Every test starts from one saved project "demo" (id "1", version "1.0", update file "ONE"),
    // so its history already holds release 1 before the test body runs.
    void SetUp() override {
        db_ = tmp_.path() / "sjk.dll";
        ASSERT_TRUE(table_.create(projectTableColumns()));
        openKeeper();
        ASSERT_TRUE(editor().add({"demo", "1", "1.0", "http://dl/1.0"}, file("ONE")).ok());
    }

    // Called again by tests to act as a restart: it reopens the files beside the table and
    // replaces the keeper. The clock returns a larger time on each call, and load must succeed.
    void openKeeper() {
        std::string why;
        auto files = ReleaseFiles::openBeside(db_.string(), &why);
        ASSERT_TRUE(files) << why;
        keeper_ = std::make_unique<ReleaseKeeper>(std::move(files), ReleaseSource::Command);
        keeper_->setClock([this] { return ++clock_; });
        std::string note;
        ASSERT_TRUE(keeper_->load(&note)) << note;
    }

    // Builds a new editor on every call, wired to whatever keeper_ is now, so edits made after
    // openKeeper go through the reloaded keeper.
    ProjectEditor& editor() {
        editor_ = std::make_unique<ProjectEditor>(table_, db_.string());
        editor_->keepReleases(keeper_.get());
        return *editor_;
    }

    // Each call writes a new numbered path, so two calls with the same bytes give different files
    // with equal content.
    UpdateData file(const std::string& bytes) {
        const fs::path p = tmp_.path() / ("update-" + std::to_string(++files_));
        writeFile(p, bytes);
        return {UpdateData::Source::File, p.string()};
    }

    // The history as read back from the file: "number:version:source" per
    // release, oldest first.
    std::vector<std::string> history(const Text& name = "demo") {
        ReleaseBook book;
        std::string why;
        // Reads the history file on disk rather than the keeper's memory, so a check sees only
        // what was saved. A missing project gives an empty list.
        EXPECT_NE(keeper_->files().readBook(&book, &why), ReleaseFiles::BookState::Damaged) << why;
        std::vector<std::string> out;
        if (!book.projects.count(name)) return out;
        for (const Release& r : book.projects.at(name).history) {
            out.push_back(std::to_string(r.number) + ":" + r.values.version + ":" + std::string(sourceName(r.source)));
        }
        return out;
    }

    // Names in the files folder are content digests, so tests compare them with sha256Hex of the
    // bytes they expect to be kept.
    std::set<std::string> storedFiles() {
        std::set<std::string> out;
        const fs::path folder = tmp_.path() / "sjk.dll.files";
        if (!fs::exists(folder)) return out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }

    TempDir tmp_;
    fs::path db_;
    MemDatabase table_;
    std::unique_ptr<ReleaseKeeper> keeper_;
    std::unique_ptr<ProjectEditor> editor_;
    std::time_t clock_ = 1700000000;
    int files_ = 0;
};

// Trace: release 1 from SetUp; the version, flag, address and file changes make 5; repeating the
// same values or the same bytes, and a rename alone, add nothing; clearing the file makes 6. That
// is why the last entry reads "6:1.1:command" under the new name.
TEST_F(ReleaseHistoryTest, EveryChangeAClientSeesIsARelease) {
    struct Step {
        const char* what;
        ProjectChange change;
        bool isRelease;
    };
    std::vector<Step> steps;
    steps.push_back({"version", {.version = "1.1"}, true});
    steps.push_back({"flag", {.flag = "0"}, true});
    steps.push_back({"address", {.address = "http://dl/x"}, true});
    steps.push_back({"update file", {.data = file("TWO")}, true});
    steps.push_back({"the same values again", {.flag = "0", .version = "1.1"}, false});
    steps.push_back({"the same file again", {.data = file("TWO")}, false});
    steps.push_back({"a rename alone", {.name = "renamed"}, false});
    steps.push_back({"file cleared", {.data = {UpdateData::Source::Clear, {}}}, true});
    size_t expected = 1;
    for (Step& s : steps) {
        ASSERT_TRUE(editor().modify("1", std::move(s.change)).ok()) << s.what;
        if (s.isRelease) ++expected;
        // Reads the history under the project's current name, because a rename moves the history
        // with it.
        EXPECT_EQ(history(editor().findById("1")->texts.name).size(), expected) << s.what;
    }
    EXPECT_TRUE(history("demo").empty()) << "the history went with the rename";
    EXPECT_EQ(history("renamed").back(), "6:1.1:command");
}

// Thirty changes plus SetUp's release make releases 1 to 31. The kept ones run from 12 to 31, so
// the update files of v0 to v9 and "ONE" must be gone while F10 to F29 stay.
TEST_F(ReleaseHistoryTest, TheHistoryKeepsItsBoundAndOnlyTheFilesItNeeds) {
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(editor().modify("1", {.version = "v" + std::to_string(i), .data = file("F" + std::to_string(i))})
                        .ok());
    }
    const std::vector<std::string> h = history();
    ASSERT_EQ(h.size(), kKeptReleases);
    EXPECT_EQ(h.front(), "12:v10:command");
    EXPECT_EQ(h.back(), "31:v29:command");
    std::set<std::string> wanted;
    for (int i = 10; i < 30; ++i) wanted.insert(sha256Hex("F" + std::to_string(i)));
    EXPECT_EQ(storedFiles(), wanted);
}

// Removing "demo" must leave only the other project's file. Re-adding the name, here with no
// update file, numbers from 1 again rather than continuing the old count.
TEST_F(ReleaseHistoryTest, ARemovedProjectTakesItsHistoryAndFiles) {
    ASSERT_TRUE(editor().add({"other", "1", "7", ""}, file("KEEP")).ok());
    ASSERT_TRUE(editor().remove("1").ok());
    EXPECT_TRUE(history("demo").empty());
    EXPECT_EQ(storedFiles(), std::set<std::string>{sha256Hex("KEEP")});
    // A new project of the old name starts afresh.
    ASSERT_TRUE(editor().add({"demo", "1", "9.0", ""}, {}).ok());
    EXPECT_EQ(history(), std::vector<std::string>{"1:9.0:command"});
}

// The bytes include a NUL, CR LF and 0xff, so any text-mode or C-string handling would change
// them.
TEST_F(ReleaseHistoryTest, AStoredFileIsTheUpdateFileByteForByte) {
    const std::string bytes("\0\x01zip\xff\r\n", 8);
    ASSERT_TRUE(editor().modify("1", {.data = file(bytes)}).ok());
    EXPECT_EQ(keeper_->files().readFile(sha256Hex(bytes), bytes.size()), bytes);
    // A stored file that no longer matches its digest is not handed out.
    writeFile(tmp_.path() / "sjk.dll.files" / sha256Hex(bytes), std::string("\0\x01zip\xff\r\r", 8));
    EXPECT_FALSE(keeper_->files().readFile(sha256Hex(bytes), bytes.size()));
}

TEST_F(ReleaseHistoryTest, ARefusedChangeLeavesHistoryAndFilesAsTheyWere) {
    const std::string bookBefore = fileBytes(tmp_.path() / "sjk.dll.releases");
    const std::set<std::string> filesBefore = storedFiles();
    // The table cannot be saved (its name is taken by a folder).
    const fs::path elsewhere = tmp_.path() / "blocked.dll";
    fs::create_directory(elsewhere);
    // This editor's table path is an existing folder, so its save fails after the keeper has been
    // asked to record the change.
    ProjectEditor blocked(table_, elsewhere.string());
    blocked.keepReleases(keeper_.get());
    EXPECT_FALSE(blocked.modify("1", {.version = "2.0", .data = file("LOST")}).ok());
    EXPECT_EQ(fileBytes(tmp_.path() / "sjk.dll.releases"), bookBefore);
    EXPECT_EQ(storedFiles(), filesBefore);
    // The keeper's memory went back too: the next change numbers on from 1.
    ASSERT_TRUE(editor().modify("1", {.version = "2.0"}).ok());
    // Release number 2 is still free, so the failed attempt gave back the number it had taken.
    EXPECT_EQ(history().back(), "2:2.0:command");
}

// The table saved, the history not (a crash between the two saves): the
// table is the truth the next time the project is looked at.
TEST_F(ReleaseHistoryTest, ATableAheadOfItsHistoryIsTakenAsARelease) {
    // Saves the history as it was before the change, so that writing it back afterwards leaves the
    // table one release ahead of its history.
    const std::string bookBefore = fileBytes(tmp_.path() / "sjk.dll.releases");
    ASSERT_TRUE(editor().modify("1", {.version = "1.1", .data = file("TWO")}).ok());
    writeFile(tmp_.path() / "sjk.dll.releases", bookBefore);
    openKeeper();
    std::optional<ProjectRecord> r = editor().findByName("demo");
    ASSERT_TRUE(r);
    // The state is built from the table's record as the next lookup would see it; reconcile
    // records the difference with source "table", and save writes it.
    ProjectState now{r->texts.name, r->texts.flag, r->texts.version, r->texts.address,
                     std::make_shared<const Bytes>(r->data), {}};
    keeper_->reconcile(now);
    std::string why;
    ASSERT_TRUE(keeper_->save(&why)) << why;
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1.0:command", "2:1.1:table"}));
    // The update file stored by the first save is still there after the rollback, and the
    // reconciled release refers to it by digest.
    EXPECT_EQ(keeper_->files().readFile(sha256Hex("TWO"), 3), "TWO");
}

TEST_F(ReleaseHistoryTest, AStagedReleaseTheTableHoldsIsCompleted) {
    ProjectReleases& p = keeper_->book().projects["demo"];
    // takeNumber gives 2 here; the staged values match release 1 except the version "2.0", and 10
    // is the staged percent.
    p.staged = StagedRelease{Release{p.takeNumber(), {"1", "2.0", "http://dl/1.0", 3, sha256Hex("ONE")}, 5,
                                     ReleaseSource::Command},
                             10};
    std::string why;
    ASSERT_TRUE(keeper_->save(&why)) << why;
    const std::string bookWithStaged = fileBytes(tmp_.path() / "sjk.dll.releases");
    // Completed: the table gets the staged values, the history the release
    // under its own number...
    ASSERT_TRUE(editor().modify("1", {.version = "2.0"}).ok());
    // The change matches the staged values, so it is recorded with source "staged" under the
    // staged number 2, not as a new command release.
    EXPECT_EQ(history().back(), "2:2.0:staged");
    ASSERT_FALSE(keeper_->book().projects["demo"].staged);
    // ...and after a crash before the history was written, the same.
    writeFile(tmp_.path() / "sjk.dll.releases", bookWithStaged);
    // The table already holds "2.0" from the modify above, while the restored history still shows
    // the release as staged; reconcile must complete it exactly as the live edit did.
    openKeeper();
    std::optional<ProjectRecord> r = editor().findByName("demo");
    ProjectState now{r->texts.name, r->texts.flag, r->texts.version, r->texts.address,
                     std::make_shared<const Bytes>(r->data), {}};
    const ProjectReleases& after = keeper_->reconcile(now);
    EXPECT_FALSE(after.staged);
    EXPECT_EQ(after.history.back().number, 2u);
    EXPECT_EQ(after.history.back().source, ReleaseSource::Staged);
}

TEST_F(ReleaseHistoryTest, LeftoversOfACrashGoButNeededFilesStay) {
    const fs::path folder = tmp_.path() / "sjk.dll.files";
    // Four candidates: a half-written history, a half-written stored file, a stored file no
    // release refers to, and a ".keep" file whose name is not a leftover pattern. Only the first
    // three count, which gives 3.
    writeFile(tmp_.path() / "sjk.dll.releases.tmp-AbC123", "half");
    writeFile(folder / (sha256Hex("X") + ".tmp-Zz9Zz9"), "hal");
    writeFile(folder / sha256Hex("ORPHAN"), "ORPHAN");
    writeFile(tmp_.path() / "sjk.dll.releases.keep", "not ours");
    EXPECT_EQ(keeper_->files().removeLeftovers(), 3);
    EXPECT_EQ(storedFiles(), std::set<std::string>{sha256Hex("ONE")});
    EXPECT_TRUE(fs::exists(tmp_.path() / "sjk.dll.releases.keep"));
    // While the history cannot be read, no stored file counts as unneeded.
    writeFile(tmp_.path() / "sjk.dll.releases", "damaged");
    // The orphan is written again and the history is now unreadable, so the count must be 0.
    writeFile(folder / sha256Hex("ORPHAN"), "ORPHAN");
    EXPECT_EQ(keeper_->files().removeLeftovers(), 0);
}

TEST_F(ReleaseHistoryTest, ADamagedHistoryIsSetAsideAndANewOneStarts) {
    // The text starts with a valid header but the project line is malformed, so the book is
    // damaged rather than missing.
    writeFile(tmp_.path() / "sjk.dll.releases", "velmora-releases 1\nproject zz\n");
    std::string why;
    auto files = ReleaseFiles::openBeside(db_.string(), &why);
    keeper_ = std::make_unique<ReleaseKeeper>(std::move(files), ReleaseSource::Command);
    std::string note;
    // load still succeeds, moves the damaged file aside under a "damaged-" name and reports this
    // in the note. Exactly one such file must exist.
    ASSERT_TRUE(keeper_->load(&note));
    EXPECT_NE(note.find("set aside"), std::string::npos) << note;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
        if (e.path().filename().string().starts_with("sjk.dll.releases.damaged-")) ++aside;
    }
    EXPECT_EQ(aside, 1);
    ASSERT_TRUE(editor().modify("1", {.version = "3.0"}).ok());
    // The table's release before the change is recorded first.
    EXPECT_EQ(history(), (std::vector<std::string>{"1:1.0:table", "2:3.0:command"}));
}

// The files folder is replaced by a directory symlink to another folder. The change carrying a
// file must fail, nothing may appear in the target, and the history stays at release 1.
TEST_F(ReleaseHistoryTest, FilesAreNeverWrittenThroughALink) {
    const fs::path target = tmp_.path() / "elsewhere";
    fs::create_directory(target);
    fs::remove_all(tmp_.path() / "sjk.dll.files");
    fs::create_directory_symlink(target, tmp_.path() / "sjk.dll.files");
    EXPECT_FALSE(editor().modify("1", {.data = file("VIA LINK")}).ok());
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(history().size(), 1u);
}

}  // namespace
}  // namespace velmora
