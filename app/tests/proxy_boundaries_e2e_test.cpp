// The real program behind a real nginx, set up as docs/scale-out.md and
// docs/tls-front.md show it (pooled keep-alive connections upstream, plain
// and TLS in front): an attacker hides the start of another request in the
// body of a GET or HEAD. The server must read that body as a body; if it
// ran it as a request, nginx would hand the half request on a pooled
// connection to the next client, whose request would complete it and get
// the attacker's answer. Every victim answer must be the victim's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/text_codec.h"
#include "test_support/child_process.h"
#include "test_support/nginx_process.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"
#include "test_support/tls_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadlineMs = 30000;
constexpr int kRounds = 20;           // attacks per front
constexpr int kVictimsPerRound = 3;   // victim requests right after each attack

constexpr const char* kVictimVersion = "1.0.0";  // what every victim must be answered

class ProxyBoundaries : public ::testing::Test {
protected:
    void SetUp() override {
        if (NginxProcess::program().empty()) GTEST_SKIP() << "nginx is not installed";
        data_ = tmp_.path() / "data";
        public_ = tmp_.path() / "public";
        fs::create_directories(public_);
        std::ofstream(public_ / "other.txt") << "OTHER PUBLIC FILE";
        std::ofstream(tmp_.path() / "other.bin") << "OTHER UPDATE FILE";
        command({"project", "add", "demo", "--flag", "1", "--version", kVictimVersion});
        command({"project", "add", "other", "--flag", "0", "--version", "9.9.9", "--file",
                 (tmp_.path() / "other.bin").string()});
        const fs::path tableDir = data_ / "To configure" / "自动更新服务器";
        std::ofstream(tableDir / "pz.ini.ini", std::ios::binary)
            << utf8ToGbk("[编辑框]\r\n编辑框_服务器配置_监听IP=127.0.0.1\r\n");

        serverPort_ = pickFreePort();
        server_ = std::make_unique<ChildProcess>(
            VELMORA_SERVER_EXE,
            std::vector<std::string>{"--headless", "--data-dir", data_.string(), "--public-dir", public_.string(),
                                     "--port", std::to_string(serverPort_)},
            std::vector<std::string>{});
        std::optional<std::string> line = server_->readLine(kDeadlineMs);
        ASSERT_TRUE(line && line->starts_with("serving")) << server_->err();

        const fs::path cert = tmp_.path() / "front.crt";
        const fs::path key = tmp_.path() / "front.key";
        ASSERT_TRUE(makeSelfSignedCertificate(cert, key)) << "openssl could not make a certificate";
        plainPort_ = pickFreePort();
        tlsPort_ = pickFreePort();
        nginx_ = std::make_unique<NginxProcess>(tmp_.path() / "nginx", frontConfig(cert, key),
                                                std::vector<int>{plainPort_, tlsPort_});
        ASSERT_TRUE(nginx_->started()) << nginx_->diagnostics();
    }

    void command(std::vector<std::string> args) {
        args.insert(args.begin(), {"--data-dir", data_.string()});
        ChildProcess child(VELMORA_SERVER_EXE, args, {});
        ASSERT_EQ(child.wait(kDeadlineMs), 0) << child.err();
    }

    // The front of docs/tls-front.md, on loopback ports, with the test's certificate.
    std::string frontConfig(const fs::path& cert, const fs::path& key) const {
        return "    upstream velmora {\n"
               "        server 127.0.0.1:" + std::to_string(serverPort_) + ";\n"
               "        keepalive 16;\n"
               "    }\n"
               "    server {\n"
               "        listen 127.0.0.1:" + std::to_string(plainPort_) + ";\n"
               "        listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n"
               "        ssl_certificate " + cert.string() + ";\n"
               "        ssl_certificate_key " + key.string() + ";\n"
               "        location / {\n"
               "            proxy_pass http://velmora;\n"
               "            proxy_http_version 1.1;\n"
               "            proxy_set_header Connection \"\";\n"
               "            proxy_set_header Host $host;\n"
               "            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
               "        }\n"
               "    }\n";
    }

    // Attacks and victims alternate on fresh client connections; returns the
    // number of victim answers that were not the victim's own.
    template <class Client>
    int wrongVictimAnswers(int port, int* victims) {
        const std::vector<std::string> hidden = {"/gx/other/zxbbh", "/gx/other/gxwj", "/other.txt"};
        int wrong = 0;
        for (int round = 0; round < kRounds; ++round) {
            const std::string method = round % 2 == 0 ? "GET" : "HEAD";
            const std::string body = "GET " + hidden[round % hidden.size()] + " HTTP/1.1\r\nX-Swallow: ";
            Client attacker;
            EXPECT_TRUE(attacker.connect(port));
            EXPECT_TRUE(attacker.send(method + " /gx/demo/sfgx HTTP/1.1\r\nHost: front\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body));
            std::optional<HttpReply> own = attacker.readReply(10000, method == "HEAD");
            EXPECT_TRUE(own && own->status == 200) << "the attacker's own request was not answered";
            for (int v = 0; v < kVictimsPerRound; ++v) {
                Client victim;
                std::optional<HttpReply> reply;
                if (victim.connect(port) && victim.send("GET /gx/demo/zxbbh HTTP/1.1\r\nHost: front\r\n\r\n")) {
                    reply = victim.readReply(10000);
                }
                ++*victims;
                if (!reply || reply->status != 200 || reply->body != kVictimVersion) {
                    ++wrong;
                    ADD_FAILURE() << "victim " << *victims << " got "
                                  << (reply ? reply->head + "\n\n" + reply->body : std::string("no answer"));
                }
            }
        }
        return wrong;
    }

    TempDir tmp_;
    fs::path data_;
    fs::path public_;
    int serverPort_ = 0;
    int plainPort_ = 0;
    int tlsPort_ = 0;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<NginxProcess> nginx_;
};

TEST_F(ProxyBoundaries, RequestsHiddenInGetAndHeadBodiesNeverReachAnotherClient) {
    int plainVictims = 0;
    const int plainWrong = wrongVictimAnswers<TestClient>(plainPort_, &plainVictims);
    int tlsVictims = 0;
    const int tlsWrong = wrongVictimAnswers<TlsClient>(tlsPort_, &tlsVictims);
    std::cout << "through nginx (plain): " << plainWrong << " of " << plainVictims
              << " victim answers were another request's\n"
              << "through nginx (TLS):   " << tlsWrong << " of " << tlsVictims
              << " victim answers were another request's\n";
    EXPECT_EQ(plainWrong, 0);
    EXPECT_EQ(tlsWrong, 0);
    EXPECT_EQ(plainVictims, kRounds * kVictimsPerRound);
    EXPECT_EQ(tlsVictims, kRounds * kVictimsPerRound);
}

}  // namespace
}  // namespace velmora
