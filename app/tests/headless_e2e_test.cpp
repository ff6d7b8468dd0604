// The real program in headless mode: a database file written by the store
// and a settings file are picked up, queries are answered over HTTP, SIGTERM
// or SIGINT end it with 0, and each failure has its own exit code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/server_settings.h"
#include "config/config_store.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"
#include "store/mem_database.h"
#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

// Every wait on the child (its first output line or its exit) is bounded by 30 s, so a hung server
// fails the test instead of hanging it.
constexpr int kDeadlineMs = 30000;

// Each test gets its own temp folder as XDG_DATA_HOME, so the config store, the project table file
// and the child process all resolve their paths under it.
class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dataHome_ = (tmp_.path() / "data").string();
        // The overwrite flag 1 replaces any XDG_DATA_HOME already set in the test runner's
        // environment.
        setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
        config_ = std::make_unique<ConfigStore>();  // after the environment points at the temp folder
        // A failed init is a fatal failure in SetUp, so gtest skips the test body.
        ASSERT_TRUE(config_->init(utf8ToGbk("自动更新服务器"), "pz.ini"));
    }

    // The value and the third argument are converted with utf8ToGbk before writing, but the key is
    // not; a failed ASSERT here returns only from this void helper, not from the calling test.
    void writeSetting(const Text& key, const std::string& value) {
        ASSERT_TRUE(config_->writeValue(key, utf8ToGbk(value), utf8ToGbk("编辑框")));
    }

    // Writes two records to projectTableFile(): "demo" with flag "1", version "1.0.7" and data
    // "DATA", and a second one with flag "0", version "2.0" and empty URL and data. The HTTP
    // checks read these exact field values back.
    void writeDatabase() {
        MemDatabase db;
        ASSERT_TRUE(db.create(projectTableColumns()));
        ASSERT_TRUE(db.addRecord({"1", "demo", "1", "1.0.7", "http://dl.example/demo.zip", "DATA"}));
        ASSERT_TRUE(db.addRecord({"2", utf8ToGbk("测试"), "0", "2.0", "", ""}));
        ASSERT_TRUE(db.save(projectTableFile(), ""));
    }

    // The child gets XDG_DATA_HOME in its environment, so it reads the same temp folder as the
    // fixture. EXPECT rather than ASSERT still returns the child, so later readLine and wait calls
    // fail on their own.
    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args) {
        auto child = std::make_unique<ChildProcess>(VELMORA_SERVER_EXE, args,
                                                    std::vector<std::string>{"XDG_DATA_HOME=" + dataHome_});
        EXPECT_TRUE(child->started());
        return child;
    }

    // Members are destroyed in reverse order, so config_ goes before the temp folder it writes
    // into.
    TempDir tmp_;
    std::string dataHome_;
    std::unique_ptr<ConfigStore> config_;
};

// Runs twice. SIGTERM takes its port from the settings. SIGINT passes the port on the command line
// while the settings hold port 1, which checks that the command-line value wins.
TEST_F(HeadlessTest, ServesStoredProjectsUntilASignalEndsIt) {
    writeDatabase();
    writeSetting(SettingKeys::listenAddress(), "127.0.0.1");
    struct Case {
        int signal;
        bool portOnCommandLine;
    };
    for (const Case& c : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(c.signal);
        // Each round takes a fresh port, so the second run cannot collide with the socket the
        // first one just closed.
        const int port = pickFreePort();
        std::vector<std::string> args = {"--headless"};
        if (c.portOnCommandLine) {
            writeSetting(SettingKeys::port(), "1");  // overridden
            args.insert(args.end(), {"--port", std::to_string(port)});
        } else {
            writeSetting(SettingKeys::port(), std::to_string(port));
        }
        auto child = run(args);
        // The first stdout line is the serving line. It must name the address and port, plus one
        // /gx/ URL for each stored project.
        std::optional<std::string> line = child->readLine(kDeadlineMs);
        ASSERT_TRUE(line) << child->err();
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_NE(line->find("127.0.0.1:" + std::to_string(port)), std::string::npos) << *line;
        EXPECT_NE(line->find(base + "/gx/demo/"), std::string::npos) << *line;
        EXPECT_NE(line->find(base + "/gx/%E6%B5%8B%E8%AF%95/"), std::string::npos) << *line;

        // sfgx, zxbbh and gxwj return the flag, version and data fields of the stored records:
        // "1", "2.0" and "DATA".
        std::optional<HttpReply> flag = httpGet(port, "/gx/demo/sfgx");
        ASSERT_TRUE(flag);
        EXPECT_EQ(flag->body, "1");
        std::optional<HttpReply> version = httpGet(port, "/gx/%E6%B5%8B%E8%AF%95/zxbbh");
        ASSERT_TRUE(version);
        EXPECT_EQ(version->body, "2.0");
        std::optional<HttpReply> data = httpGet(port, "/gx/demo/gxwj");
        ASSERT_TRUE(data);
        EXPECT_EQ(data->body, "DATA");

        child->signal(c.signal);
        // Either signal must give exit code 0. Afterwards a connect must fail within 2 s, which
        // shows the listener is closed.
        EXPECT_EQ(child->wait(kDeadlineMs), 0) << child->err();
        TestClient after;
        EXPECT_FALSE(after.connect(port, 2000));  // nothing listens any more
    }
}

// With no database written, the serving line names the table file path and the public folder, and
// a query for demo gets the not-found body.
TEST_F(HeadlessTest, WithoutADatabaseFileAnEmptyTableIsServed) {
    const int port = pickFreePort();
    auto child = run({"--headless", "--port", std::to_string(port)});
    std::optional<std::string> line = child->readLine(kDeadlineMs);
    ASSERT_TRUE(line) << child->err();
    // A new user learns where the table would come from and where files go.
    EXPECT_NE(line->find(projectTableFile().str()), std::string::npos) << *line;
    EXPECT_NE(line->find("public folder /"), std::string::npos) << *line;
    std::optional<HttpReply> reply = httpGet(port, "/gx/demo/sfgx");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, utf8ToGbk("项目不存在"));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kDeadlineMs), 0);
}

// With junk bytes at the table path, the server still starts and answers as if the table were
// empty. stderr is checked after exit, and the file must keep its exact bytes.
TEST_F(HeadlessTest, AnUnreadableDatabaseIsReportedServedEmptyAndLeftAsItWas) {
    const std::string junk = "not a project table";
    const std::filesystem::path file = projectTableFile().str();
    std::ofstream(file, std::ios::binary) << junk;
    const int port = pickFreePort();
    auto child = run({"--headless", "--port", std::to_string(port)});
    ASSERT_TRUE(child->readLine(kDeadlineMs)) << child->err();
    std::optional<HttpReply> reply = httpGet(port, "/gx/demo/sfgx");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, utf8ToGbk("项目不存在"));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(kDeadlineMs), 0);
    EXPECT_NE(child->err().find("cannot read the project database"), std::string::npos) << child->err();
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

// holder keeps the port bound for the whole test, so both the "port in use" case and the metrics
// case hit a port the child cannot take.
TEST_F(HeadlessTest, FailuresExitWithTheirOwnCodes) {
    // A listening socket that holds a port.
    int takenPort = 0;
    const UniqueFd holder = listenOnFreePort(takenPort);
    ASSERT_TRUE(holder.valid());
    const std::string taken = std::to_string(takenPort);

    struct Case {
        std::string name;
        std::string listenAddress;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Exit code 2 marks argument and setting errors; exit code 1 marks listener, address or file
    // failures at startup.
    const std::vector<Case> cases = {
        {"no port anywhere", "127.0.0.1", {"--headless"}, 2, "缺少服务端口号"},
        {"port in use", "127.0.0.1", {"--headless", "--port", taken}, 1, "already in use"},
        // A documentation address (TEST-NET-3) is never one of this machine's.
        {"address not local", "203.0.113.7", {"--headless", "--port", std::to_string(pickFreePort())}, 1,
         "not an address of this machine"},
        {"unknown option", "127.0.0.1", {"--headless", "--bogus"}, 2, "--bogus"},
        // Every listener asked for opens before the serving line, or the
        // program ends without printing it and says which one failed.
        {"metrics port in use", "127.0.0.1",
         {"--headless", "--port", std::to_string(pickFreePort()), "--metrics", "127.0.0.1:" + taken}, 1,
         "--metrics 127.0.0.1:" + taken + ": cannot open the metrics listener"},
        {"access log in a missing folder", "127.0.0.1",
         {"--headless", "--port", std::to_string(pickFreePort()), "--access-log",
          (tmp_.path() / "gone" / "access.log").string()},
         1, "--access-log: cannot open the access log"},
        {"options without --headless", "127.0.0.1", {"--port", "9000"}, 2, "--headless"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings file persists across iterations, so the listen address is rewritten for
        // every case.
        writeSetting(SettingKeys::listenAddress(), c.listenAddress);
        auto child = run(c.args);
        EXPECT_EQ(child->wait(kDeadlineMs), c.exitCode);
        EXPECT_NE(child->err().find(c.message), std::string::npos) << child->err();
        // Empty stdout shows that each failure happens before the serving line is printed.
        EXPECT_EQ(child->out(), "");
    }
}

}  // namespace
}  // namespace velmora
