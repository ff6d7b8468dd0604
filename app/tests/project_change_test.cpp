// A change the window makes with a large update file: the store lock is
// free while the file is read and digested and while the table is saved
// (a client of another project is answered at every step of the change,
// the change waiting meanwhile), and the running server serves the new
// project only once the saved table is put in place.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/project_change.h"
#include "app/tests/service_harness.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/sha256.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

// Larger than two of the pieces the reader and the digest report.
constexpr size_t kFileBytes = (9u << 20) + 7;

Bytes patternBytes(size_t n) {
    Bytes out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7) % 251);
    return out;
}

std::string otherVersion(int port) {
    std::optional<HttpReply> reply = httpGet(port, "/gx/other/zxbbh");
    return reply ? reply->body : std::string("(no answer)");
}

TEST(ProjectChange, ServerAnswersOtherProjectsWhileTheFileIsReadDigestedAndSaved) {
    ServiceHarness h;
    h.addProject({"other", "1", "2.0", "", ""});
    ASSERT_TRUE(h.start());
    const Bytes content = patternBytes(kFileBytes);
    const std::string file = (h.root() / "demo-1.0.zip").string();
    std::ofstream(file, std::ios::binary) << content;

    struct Cases {
        ProjectChangeRequest request;
        const char* what;
    };
    ProjectChangeRequest add;
    add.kind = ProjectChangeRequest::Kind::Add;
    add.texts = {"demo", "1", "1.0", "https://dl.example/demo.zip"};
    add.data = {UpdateData::Source::File, file};
    ProjectChangeRequest modify;  // the same file again, as 修改 with the path
    modify.kind = ProjectChangeRequest::Kind::Modify;
    modify.id = "2";
    modify.change.version = Text("1.1");
    modify.change.data = {UpdateData::Source::File, file};
    ProjectChangeRequest versionOnly;  // another project's version: no file, the table saved whole
    versionOnly.kind = ProjectChangeRequest::Kind::Modify;
    versionOnly.id = "1";
    versionOnly.change.version = Text("2.1");

    const std::string database = projectTableFile().str();
    for (const Cases& c : {Cases{add, "add"}, Cases{modify, "modify"}, Cases{versionOnly, "version only"}}) {
        SCOPED_TRACE(c.what);
        const std::string otherBefore = otherVersion(h.port());
        std::set<ChangePhase> phases;
        std::vector<std::string> answers;
        // Called on this thread between the steps of the change, never under
        // the lock: a query needs the lock, so an answer proves it free.
        const ChangeProgress probe = [&](ChangePhase phase, uint64_t, uint64_t) {
            if (!phases.insert(phase).second) return;
            answers.push_back(otherVersion(h.port()));
        };
        ProjectChangeResult result = prepareProjectChange(h.service(), database, c.request, probe);
        ASSERT_TRUE(result.outcome.ok()) << gbkToUtf8(result.outcome.message);
        for (const std::string& a : answers) EXPECT_EQ(a, otherBefore);
        const bool loads = c.request.kind == ProjectChangeRequest::Kind::Add || c.request.id == "2";
        EXPECT_EQ(phases.count(ChangePhase::Reading), loads ? 1u : 0u);
        EXPECT_EQ(phases.count(ChangePhase::Digesting), loads ? 1u : 0u);
        EXPECT_EQ(phases.count(ChangePhase::Saving), 1u);
        if (loads) {
            EXPECT_TRUE(result.fileLoaded);
            EXPECT_EQ(result.fileSize, content.size());
            EXPECT_EQ(result.fileDigest, sha256Hex(content));
        }

        // Saved, but the server still answers from the table it had.
        MemDatabase onDisk;
        ASSERT_TRUE(openProjectTable(onDisk, database));
        EXPECT_TRUE(onDisk.find(Text("demo"), 2));
        if (c.request.kind == ProjectChangeRequest::Kind::Add) {
            EXPECT_EQ(httpGet(h.port(), "/gx/demo/zxbbh")->body, utf8ToGbk("项目不存在"));
        }
        publishProjectChange(h.service(), result);
        EXPECT_FALSE(result.table);
    }
    EXPECT_EQ(otherVersion(h.port()), "2.1");
    EXPECT_EQ(httpGet(h.port(), "/gx/demo/zxbbh")->body, "1.1");
    std::optional<HttpReply> data = httpGet(h.port(), "/gx/demo/gxwj");
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->body == content);
}

TEST(ProjectChange, RefusedChangesLeaveTheLiveTableAndPublishNothing) {
    ServiceHarness h;
    h.addProject({"other", "1", "2.0", "", ""});
    const std::string database = projectTableFile().str();
    ProjectChangeRequest missingFile;
    missingFile.kind = ProjectChangeRequest::Kind::Add;
    missingFile.texts = {"demo", "1", "1.0", ""};
    missingFile.data = {UpdateData::Source::File, (h.root() / "no-such.zip").string()};
    ProjectChangeRequest taken;
    taken.kind = ProjectChangeRequest::Kind::Add;
    taken.texts = {"other", "", "", ""};
    ProjectChangeRequest unknown;
    unknown.kind = ProjectChangeRequest::Kind::Remove;
    unknown.id = "9";
    const struct {
        ProjectChangeRequest request;
        EditStatus status;
    } cases[] = {
        {missingFile, EditStatus::FileUnreadable},
        {taken, EditStatus::NameTaken},
        {unknown, EditStatus::NotFound},
    };
    for (const auto& c : cases) {
        ProjectChangeResult result = prepareProjectChange(h.service(), database, c.request);
        EXPECT_EQ(result.outcome.status, c.status);
        EXPECT_FALSE(result.table);
        EXPECT_FALSE(result.fileLoaded);
        publishProjectChange(h.service(), result);
        std::lock_guard<Lock> hold(h.service().storeLock);
        EXPECT_EQ(h.service().projectStore.recordCount(), 1);
    }
}

}  // namespace
}  // namespace velmora
