// A project command killed (SIGKILL) at any moment of its save leaves the
// table and the release history readable and never mixed: the table holds
// one release whole (the version and the update file written together),
// the next command takes it up, and what the killed saves left beside the
// table is gone after the next change.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "projects/sha256.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;

// What `project show` printed for one field ("version (zxbbh):   1.0" →
// "1.0"); empty when the line is missing.
std::string shownField(const std::string& shown, const std::string& label) {
    const size_t at = shown.find(label);
    if (at == std::string::npos) return {};
    const size_t from = shown.find_first_not_of(' ', at + label.size());
    return shown.substr(from, shown.find('\n', from) - from);
}

class KillDuringSave : public ::testing::Test {
protected:
    void SetUp() override {
        dataDir_ = (tmp_.path() / "data").string();
        folder_ = fs::path(dataDir_) / "To configure" / "自动更新服务器";
        // Two update files large enough that a save takes a while.
        for (char which : {'a', 'b'}) {
            std::string bytes(3 << 20, which);
            for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
            const fs::path p = tmp_.path() / (std::string("file-") + which);
            std::ofstream(p, std::ios::binary) << bytes;
            shaOf_[which] = sha256Hex(bytes);
        }
    }

    std::vector<std::string> args(const std::vector<std::string>& verb) const {
        std::vector<std::string> all = {"--data-dir", dataDir_, "project"};
        all.insert(all.end(), verb.begin(), verb.end());
        return all;
    }

    int run(const std::vector<std::string>& verb, std::string* out = nullptr) {
        ChildProcess c(VELMORA_SERVER_EXE, args(verb), {});
        const int rc = c.wait(kDeadlineMs).value_or(-1);
        if (out) *out = c.out() + c.err();
        return rc;
    }

    // Version "v<n>-<file>" always goes with update file <file>: a table
    // whose version and file disagree is a mix of two saves.
    std::vector<std::string> setVerb(int n) const {
        const char which = n % 2 ? 'a' : 'b';
        return {"set", "demo", "--version", "v" + std::to_string(n) + "-" + which, "--file",
                (tmp_.path() / (std::string("file-") + which)).string()};
    }

    void expectWholeRelease(const std::string& when) {
        std::string shown;
        ASSERT_EQ(run({"show", "demo"}, &shown), 0) << when << ": " << shown;
        const std::string version = shownField(shown, "version (zxbbh):");
        ASSERT_GE(version.size(), 2u) << when << ": " << shown;
        const char which = version.back();
        ASSERT_TRUE(shaOf_.count(which)) << when << ": version " << version;
        EXPECT_NE(shownField(shown, "data (gxwj):").find(shaOf_[which]), std::string::npos)
            << when << ": version " << version << " with another file: " << shown;
        std::string history;
        EXPECT_EQ(run({"history", "demo"}, &history), 0) << when << ": " << history;
    }

    TempDir tmp_;
    std::string dataDir_;
    fs::path folder_;
    std::map<char, std::string> shaOf_;
};

TEST_F(KillDuringSave, EveryMomentLeavesOneWholeReleaseAndNoLitter) {
    ASSERT_EQ(run({"add", "demo", "--flag", "1", "--version", "v0-b", "--file", (tmp_.path() / "file-b").string()}), 0);
    // The commands killed in turn, and how long each may run first (ms):
    // from before it opened the table to after its save.
    const std::vector<int> delays = {0, 1, 3, 6, 10, 15, 25, 40, 60, 90, 140, 220};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int killed = 0;
    for (int n = 1; n <= 48 && std::chrono::steady_clock::now() < deadline; ++n) {
        std::vector<std::string> verb;
        switch (n % 4) {
            case 0: verb = setVerb(n); break;
            case 1: verb = {"rollback", "demo"}; break;
            case 2: {
                verb = setVerb(n);
                verb[0] = "release";
                verb.insert(verb.begin() + 2, {"--percent", "30"});
                break;
            }
            default: verb = {"release", "demo", "--complete"}; break;
        }
        ChildProcess c(VELMORA_SERVER_EXE, args(verb), {});
        ASSERT_TRUE(c.started());
        // A bounded wait, not a pause: the command may end before its time.
        if (!c.wait(delays[static_cast<size_t>(n) % delays.size()])) {
            c.signal(SIGKILL);
            killed += c.wait(kDeadlineMs) == 128 + SIGKILL;
        }
        expectWholeRelease("after command " + std::to_string(n) + " (" + verb[0] + ")");
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(killed, 0) << "no command was killed while it ran";

    // The next change clears what the killed saves left.
    std::string out;
    ASSERT_EQ(run({"release", "demo", "--abort"}, &out) <= 1, true) << out;
    ASSERT_EQ(run(setVerb(1000)), 0);
    expectWholeRelease("after the last change");
    std::string history;
    ASSERT_EQ(run({"history", "demo"}, &history), 0);
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    if (fs::exists(folder_ / "sjk.dll.files")) {
        for (const auto& entry : fs::directory_iterator(folder_ / "sjk.dll.files")) {
            EXPECT_NE(history.find(entry.path().filename().string()), std::string::npos)
                << entry.path() << " is kept for no release";
        }
    }
}

}  // namespace
}  // namespace velmora
