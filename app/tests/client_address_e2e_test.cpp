// The real program behind a real nginx whose proxy settings are read from
// docs/tls-front.md and docs/scale-out.md (their first "location / { ... }"
// block), with --trusted-proxy 127.0.0.1 as the docs set it up: nginx
// reaches the server from 127.0.0.1, the test's clients come from other
// loopback addresses. The access log must name the client nginx saw for
// requests through nginx, whatever the client forged, and the peer itself
// for a peer that is not trusted, whatever it claims.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/text_codec.h"
#include "test_support/child_process.h"
#include "test_support/nginx_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;

// The first "location / { ... }" block of a document, braces balanced; empty
// when there is none.
std::string locationBlock(const std::string& doc) {
    const size_t start = doc.find("location / {");
    if (start == std::string::npos) return {};
    int depth = 0;
    for (size_t i = start; i < doc.size(); ++i) {
        if (doc[i] == '{') ++depth;
        if (doc[i] == '}' && --depth == 0) return doc.substr(start, i + 1 - start);
    }
    return {};
}

class ClientAddressE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (NginxProcess::program().empty()) GTEST_SKIP() << "nginx is not installed";
        data_ = tmp_.path() / "data";
        log_ = tmp_.path() / "access.log";
        ChildProcess add(VELMORA_SERVER_EXE,
                         {"--data-dir", data_.string(), "project", "add", "demo", "--flag", "1", "--version", "1.0.0"},
                         {});
        ASSERT_EQ(add.wait(kDeadlineMs), 0) << add.err();
        std::ofstream(data_ / "To configure" / "自动更新服务器" / "pz.ini.ini", std::ios::binary)
            << utf8ToGbk("[编辑框]\r\n编辑框_服务器配置_监听IP=127.0.0.1\r\n");

        serverPort_ = pickFreePort();
        server_ = std::make_unique<ChildProcess>(
            VELMORA_SERVER_EXE,
            std::vector<std::string>{"--headless", "--data-dir", data_.string(), "--port",
                                     std::to_string(serverPort_), "--access-log", log_.string(),
                                     "--trusted-proxy", "127.0.0.1"},
            std::vector<std::string>{});
        std::optional<std::string> line = server_->readLine(kDeadlineMs);
        ASSERT_TRUE(line && line->starts_with("serving")) << server_->err();

        std::string http = "    upstream velmora {\n"
                           "        server 127.0.0.1:" + std::to_string(serverPort_) + ";\n"
                           "        keepalive 16;\n"
                           "    }\n";
        std::vector<int> ports;
        for (const char* doc : {"tls-front.md", "scale-out.md"}) {
            const std::string block = locationBlock(fileBytes(fs::path(VELMORA_DOCS_DIR) / doc));
            ASSERT_FALSE(block.empty()) << doc << " shows no location block";
            const int port = pickFreePort();
            fronts_.push_back({doc, port});
            ports.push_back(port);
            http += "    server {\n"
                    "        listen 127.0.0.1:" + std::to_string(port) + ";\n"
                    "        " + block + "\n"
                    "    }\n";
        }
        nginx_ = std::make_unique<NginxProcess>(tmp_.path() / "nginx", http, ports);
        ASSERT_TRUE(nginx_->started()) << nginx_->diagnostics();
    }

    // One query from `source` to `port`, marked by its User-Agent; true when answered.
    static bool ask(const std::string& source, int port, const std::string& agent, const std::string& headers) {
        TestClient c;
        if (!c.connectFrom(source, port)) return false;
        if (!c.send("GET /gx/demo/zxbbh HTTP/1.1\r\nHost: updates.example\r\nUser-Agent: " + agent + "\r\n" +
                    headers + "\r\n")) {
            return false;
        }
        const std::optional<HttpReply> reply = c.readReply(10000);
        return reply && reply->status == 200 && reply->body == "1.0.0";
    }

    // The access log once the server has stopped (which writes what is queued).
    std::string stoppedServersLog() {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->wait(kDeadlineMs), 0) << server_->err();
        return fileBytes(log_);
    }

    struct Front {
        std::string doc;
        int port;
    };

    TempDir tmp_;
    fs::path data_;
    fs::path log_;
    int serverPort_ = 0;
    std::unique_ptr<ChildProcess> server_;
    std::vector<Front> fronts_;
    std::unique_ptr<NginxProcess> nginx_;
};

TEST_F(ClientAddressE2e, TheAccessLogNamesTheClientNginxSawAndIgnoresUntrustedPeersHeaders) {
    struct Case {
        std::string what;
        bool throughNginx;  // else straight to the server
        std::string source;
        std::string headers;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"through nginx", true, "127.0.0.3", "", "127.0.0.3"},
        {"through nginx, forged X-Forwarded-For", true, "127.0.0.4", "X-Forwarded-For: 198.51.100.7\r\n",
         "127.0.0.4"},
        {"through nginx, forged X-Real-IP", true, "127.0.0.5", "X-Real-IP: 198.51.100.7\r\n", "127.0.0.5"},
        {"through nginx, both forged", true, "127.0.0.6",
         "X-Real-IP: 198.51.100.7\r\nX-Forwarded-For: 198.51.100.8, 127.0.0.1\r\n", "127.0.0.6"},
        {"untrusted peer, X-Forwarded-For", false, "127.0.0.7", "X-Forwarded-For: 198.51.100.7\r\n", "127.0.0.7"},
        {"untrusted peer, X-Real-IP", false, "127.0.0.8", "X-Real-IP: 198.51.100.7\r\n", "127.0.0.8"},
        {"trusted peer", false, "127.0.0.1", "X-Forwarded-For: 198.51.100.9\r\n", "198.51.100.9"},
    };
    // Agent -> what was asked and the client the log must name for it.
    std::map<std::string, std::pair<std::string, std::string>> expected;
    for (const Front& front : fronts_) {
        for (const Case& c : cases) {
            if (!c.throughNginx && &front != &fronts_.front()) continue;  // the same for every front
            const std::string agent = "probe-" + std::to_string(expected.size());
            const std::string what = c.throughNginx ? front.doc + ": " + c.what : c.what;
            expected[agent] = {what, c.logged};
            EXPECT_TRUE(ask(c.source, c.throughNginx ? front.port : serverPort_, agent, c.headers)) << what;
        }
    }
    std::map<std::string, std::string> logged;  // agent -> client
    std::istringstream lines(stoppedServersLog());
    for (std::string line; std::getline(lines, line);) {
        const size_t agentAt = line.rfind(" \"probe-");
        if (agentAt == std::string::npos || !line.ends_with('"')) continue;
        logged[line.substr(agentAt + 2, line.size() - agentAt - 3)] = line.substr(0, line.find(' '));
    }
    for (const auto& [agent, want] : expected) EXPECT_EQ(logged[agent], want.second) << want.first;
}

}  // namespace
}  // namespace velmora
