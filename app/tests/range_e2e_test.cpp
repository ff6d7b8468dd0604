// Range requests for files under the public folder against a real server:
// the first range only, malformed values answered as nginx answers them,
// every way out of the folder answered 404 (also when a link is swapped in
// while clients fetch), and If-Range dates that cannot name one version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <thread>
#include <fstream>

#include "app/tests/service_harness.h"
#include "test_support/nginx_process.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class RangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('A' + i % 26));
        fs::create_directories(h_.publicDir() / "files");
        std::ofstream(h_.publicDir() / "files" / "app.zip", std::ios::binary) << content_;
        std::ofstream(h_.root() / "secret.txt") << "secret";
        fs::create_symlink(h_.root() / "secret.txt", h_.publicDir() / "out.txt");

        ASSERT_TRUE(h_.start(applicationCallbacks()));
    }

    std::string rangeGet(const std::string& target, const std::string& range) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range + "\r\n\r\n";
    }

    ServiceHarness h_;
    std::string content_;
};

TEST_F(RangeTest, ServesTheFirstRangeOfAFileInsideThePublicFolder) {
    struct Case {
        std::string target;
        std::string range;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/files/app.zip", "0-4", 206, content_.substr(0, 5)},
        {"/files/app.zip", "0-99,200-299", 206, content_.substr(0, 100)},
        {"/files/app.zip", "500-", 206, content_.substr(500)},
        {"/files/app.zip", "-100", 206, content_.substr(900)},
        {"/files%2Fapp.zip", "0-0", 206, content_.substr(0, 1)},
        {"/files/app.zip", "2000-", 416, ""},
        {"/files/missing.zip", "0-", 404, ""},
        {"/../secret.txt", "0-", 404, ""},
        {"/files/../../secret.txt", "0-", 404, ""},
        {"/%2e%2e/secret.txt", "0-", 404, ""},
        {"/" + (h_.root() / "secret.txt").string(), "0-", 404, ""},  // "//tmp/..." absolute
        {"/out.txt", "0-", 404, ""},                                  // symbolic link leading out
        {"/files\\app.zip", "0-", 404, ""},
        {"/files/app.zip%00", "0-", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.range);
        TestClient client;
        ASSERT_TRUE(client.connect(h_.port()));
        ASSERT_TRUE(client.send(rangeGet(c.target, c.range)));
        std::optional<HttpReply> reply = client.readReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        if (c.status != 404) {
            EXPECT_EQ(reply->body, c.body);
        }
        EXPECT_EQ(reply->body.find("secret"), std::string::npos);
    }
}

// Every request is answered, in order, as nginx answers the same Range
// header for a file it serves itself (nginx is the oracle: it runs on the
// same folder). A request left without an answer would make a proxy in front
// pair the next request with this one's answer.
TEST_F(RangeTest, MalformedRangesGetNginxsAnswersAndThePipelineGoesOn) {
    if (NginxProcess::program().empty()) GTEST_SKIP() << "nginx is not installed";
    const int nginxPort = pickFreePort();
    NginxProcess nginx(h_.root() / "nginx",
                       "    server {\n        listen 127.0.0.1:" + std::to_string(nginxPort) +
                           ";\n        root " + h_.publicDir().string() + ";\n        etag off;\n    }\n",
                       {nginxPort});
    ASSERT_TRUE(nginx.started()) << nginx.diagnostics();
    // Values whose answer nginx gives as one range or none (a list of
    // several good ranges is answered with the first range only, by design).
    const std::vector<std::string> values = {
        "bytes=5", "bytes=", "bytes=abc", "bytes=0-1,x", "bytes=5-2", "items=0-1", "bytes=0-4", "bytes=-3",
        "bytes=0-1,", "bytes=1 - 2", "bytes=-0", "bytes=99999-", "bytes=0-99999999999999999999999",
        "bytes=,0-1", "bytes=0--1", "bytes=a-b", "bytes=0-99,,5-6", "bytes=990-", "bytes=-2000", "BYTES=2-3",
    };
    auto pipelined = [&](int port) {
        std::string requests;
        for (const std::string& v : values) {
            requests += "GET /files/app.zip HTTP/1.1\r\nHost: x\r\nRange: " + v + "\r\n\r\n";
        }
        requests += "GET /files/app.zip HTTP/1.1\r\nHost: x\r\nRange: bytes=7-8\r\n\r\n";
        TestClient client;
        EXPECT_TRUE(client.connect(port));
        EXPECT_TRUE(client.send(requests));
        std::vector<HttpReply> replies;
        for (size_t i = 0; i <= values.size(); ++i) {
            std::optional<HttpReply> reply = client.readReply(10000);
            if (!reply) break;
            replies.push_back(*reply);
        }
        return replies;
    };
    const std::vector<HttpReply> want = pipelined(nginxPort);
    const std::vector<HttpReply> got = pipelined(h_.port());
    ASSERT_EQ(want.size(), values.size() + 1) << "nginx did not answer every request";
    ASSERT_EQ(got.size(), values.size() + 1) << "an answer is missing: the pipeline stalled";
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].header("Content-Range"), want[i].header("Content-Range"));
        if (want[i].status == 200 || want[i].status == 206) {
            EXPECT_EQ(got[i].body, want[i].body);
        }
    }
    EXPECT_EQ(got.back().status, 206);
    EXPECT_EQ(got.back().body, content_.substr(7, 2));
}

// The public file is flipped between a regular file and a link that leads
// out of the public folder while clients fetch it, whole and in part: the
// path is resolved when the file is opened, so no answer ever holds the
// file outside.
TEST_F(RangeTest, AFileFlippedToALinkOutsideNeverServesWhatIsOutside) {
    const fs::path outside = h_.root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "TOP-SECRET";
    const fs::path flip = h_.publicDir() / "flip.txt";
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        const fs::path asFile = h_.publicDir() / ".flip-file";
        const fs::path asLink = h_.publicDir() / ".flip-link";
        while (!stop.load()) {
            std::ofstream(asFile) << "public text";
            fs::rename(asFile, flip);
            std::error_code ec;
            fs::remove(asLink, ec);
            fs::create_symlink("../../outside/secret.txt", asLink, ec);
            fs::rename(asLink, flip, ec);
            ++flips;
        }
    });
    // At least 4,000 requests, and on until the flipper has flipped a
    // hundred times and a public answer came (a loaded machine may starve
    // it), at most 40,000 or 60 s.
    constexpr int kRequests = 4000;
    constexpr int kMostRequests = 40000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int secrets = 0;
    int publicAnswers = 0;
    int requests = 0;
    TestClient client;
    ASSERT_TRUE(client.connect(h_.port()));
    for (int i = 0; i < kMostRequests && std::chrono::steady_clock::now() < deadline &&
                    (i < kRequests || flips.load() < 100 || publicAnswers == 0);
         ++i, ++requests) {
        const bool ranged = i % 2 == 1;
        ASSERT_TRUE(client.send(ranged ? rangeGet("/flip.txt", "0-") : "GET /flip.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::optional<HttpReply> reply = client.readReply(10000);
        ASSERT_TRUE(reply);
        if (reply->body.find("SECRET") != std::string::npos) ++secrets;
        if (reply->body == "public text") ++publicAnswers;
        // A plain GET of what is not a public file is redirected elsewhere
        // and may end the connection.
        if (reply->status != 200 && reply->status != 206 && reply->status != 404) {
            ASSERT_TRUE(client.connect(h_.port()));
        }
    }
    stop = true;
    flipper.join();
    std::cout << requests << " requests during " << flips.load() << " flips: " << secrets << " secrets, "
              << publicAnswers << " answers with the public file\n";
    EXPECT_EQ(secrets, 0);
    EXPECT_GT(publicAnswers, 0);
}

// A file replaced within the second of its Last-Modified date: a resume
// that names that date must get the whole new file, never part of it to
// join to the old one. A file older than a second keeps its range.
TEST_F(RangeTest, AnIfRangeDateWithinTheFilesSecondGetsTheWholeFile) {
    const fs::path file = h_.publicDir() / "v.bin";
    std::ofstream(file, std::ios::binary) << std::string(2000, 'A');
    const std::string date = httpGet(h_.port(), "/v.bin")->header("Last-Modified");
    // The next version, written now: same second or the next, same date or not.
    std::ofstream(file, std::ios::binary) << std::string(2000, 'B');
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec sameSecond[2] = {{0, UTIME_OMIT}, {now.tv_sec, now.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), sameSecond, 0), 0);
    const std::string newDate = httpGet(h_.port(), "/v.bin")->header("Last-Modified");
    for (const std::string& ifRange : {date, newDate}) {
        SCOPED_TRACE(ifRange);
        std::optional<HttpReply> resume = httpGet(h_.port(), "/v.bin", "GET", "Range: bytes=500-\r\nIf-Range: " + ifRange + "\r\n");
        ASSERT_TRUE(resume);
        EXPECT_EQ(resume->status, 200);
        EXPECT_EQ(resume->body, std::string(2000, 'B'));
    }
    // The same file a few seconds old: its date names one version.
    timespec older[2] = {{0, UTIME_OMIT}, {now.tv_sec - 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), older, 0), 0);
    const std::string oldDate = httpGet(h_.port(), "/v.bin")->header("Last-Modified");
    std::optional<HttpReply> resume = httpGet(h_.port(), "/v.bin", "GET", "Range: bytes=500-\r\nIf-Range: " + oldDate + "\r\n");
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->status, 206);
    EXPECT_EQ(resume->body, std::string(1500, 'B'));
}

}  // namespace
}  // namespace velmora
