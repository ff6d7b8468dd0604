// Real HTTP clients against the real server on 127.0.0.1: curl, wget and
// Python's urllib.request and http.client, the way downloaders and update
// checkers use them. Each client runs under `timeout`, so a server that
// keeps a connection open fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/tests/service_harness.h"
#include "test_support/test_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ClientRun {
    int status = -1;  // exit status of the command; 124 when `timeout` ended it
    std::string out;  // its standard output
    double seconds = 0;
};

ClientRun run(const std::string& command, int timeoutSeconds = 20) {
    ClientRun r;
    const auto start = Clock::now();
    FILE* pipe = ::popen(("timeout " + std::to_string(timeoutSeconds) + " " + command).c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

std::string pattern(size_t n, char base) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(base + i % 23));
    return s;
}

class RealClients : public ::testing::Test {
protected:
    void SetUp() override {
        h.addProject({"demo", "1", "1.2.3", "", ""});
        content = pattern(300000, 'a');
        writeFile(h.publicDir() / "app.zip", content);
        ASSERT_TRUE(h.start());
        base = "http://127.0.0.1:" + std::to_string(h.port());
        work = h.root() / "client";
        fs::create_directories(work);
    }
    std::string python(const std::string& script) {
        const fs::path file = work / "client.py";
        writeFile(file, script);
        return "python3 " + file.string() + " " + std::to_string(h.port());
    }

    ServiceHarness h;
    std::string content;
    std::string base;
    fs::path work;
};

TEST_F(RealClients, CurlDownloadsResumesAndHeads) {
    const fs::path out = work / "app.zip";
    // A plain download, and curl -C - on a fresh file (it then sends no Range).
    for (const char* extra : {"", "-C -"}) {
        SCOPED_TRACE(extra);
        fs::remove(out);
        ClientRun r = run("curl -sS -f " + std::string(extra) + " -o " + out.string() + " " + base + "/app.zip");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fileBytes(out), content);
    }
    // -C - on a partial file asks for the rest.
    writeFile(out, content.substr(0, 100000));
    EXPECT_EQ(run("curl -sS -f -C - -o " + out.string() + " " + base + "/app.zip").status, 0);
    EXPECT_EQ(fileBytes(out), content);
    // -r: one range.
    ClientRun part = run("curl -sS -f -r 10-19 " + base + "/app.zip");
    EXPECT_EQ(part.out, content.substr(10, 10));
    // -I: the head of the whole file, with its validators.
    ClientRun head = run("curl -sS -f -I " + base + "/app.zip");
    EXPECT_EQ(head.status, 0);
    EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(head.out.find("Content-Length: 300000"), std::string::npos);
    EXPECT_NE(head.out.find("ETag: \""), std::string::npos);
    EXPECT_NE(head.out.find("Last-Modified: "), std::string::npos);
    // The usual cache-buster on an API path and on a file.
    EXPECT_EQ(run("curl -sS -f '" + base + "/gx/demo/sfgx?t=1712'").out, "1");
    EXPECT_EQ(run("curl -sS -f '" + base + "/app.zip?v=2'").out, content);
}

TEST_F(RealClients, WgetContinuesAPartialFile) {
    const fs::path out = work / "app.zip";
    writeFile(out, content.substr(0, 123457));
    ClientRun r = run("wget -q -c -O " + out.string() + " " + base + "/app.zip");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fileBytes(out), content);
}

// Python's clients read to the end of an HTTP/1.0 answer, or of one asked
// with "Connection: close": the server must end the connection at once.
TEST_F(RealClients, PythonClientsGetTheAnswerAndTheEnd) {
    const std::string script = R"(
import sys, http.client, urllib.request
port = int(sys.argv[1])
# urllib sends HTTP/1.1 with Connection: close and reads until the end.
print(urllib.request.urlopen("http://127.0.0.1:%d/gx/demo/zxbbh" % port, timeout=10).read().decode())
print(len(urllib.request.urlopen("http://127.0.0.1:%d/app.zip" % port, timeout=10).read()))
# http.client speaking HTTP/1.0.
class Http10(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"
c = Http10("127.0.0.1", port, timeout=10)
c.request("GET", "/gx/demo/sfgx")
r = c.getresponse()
print(r.status, r.read().decode())
# The answer is whole and the connection is over: a raw read sees the end.
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("GET", "/gx/demo/sfgx", headers={"Connection": "close"})
r = c.getresponse()
print(r.status, r.read().decode(), c.sock is None or c.sock.recv(1) == b"")
)";
    ClientRun r = run(python(script));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1.2.3\n300000\n200 1\n200 1 True\n");
    // Each client waited for the end of its connection; none of them sat
    // out an idle time-out.
    EXPECT_LT(r.seconds, 8);
}

TEST_F(RealClients, ResumeAcrossAReplacedFileGetsTheWholeNewFile) {
    // The client takes a part, tells the test (file "ready"), and resumes
    // once the test has replaced the file (file "go").
    const std::string script = R"(
import sys, http.client, os, time
port = int(sys.argv[1])
ready, go = sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("GET", "/app.zip", headers={"Range": "bytes=0-99"})
r = c.getresponse()
first = r.read()
tag = r.getheader("ETag")
print(r.status, len(first))
open(ready, "w").close()
for _ in range(1000):
    if os.path.exists(go):
        break
    time.sleep(0.01)
c.request("GET", "/app.zip", headers={"range": "bytes=100-", "If-Range": tag})
r = c.getresponse()
body = r.read()
print(r.status, len(body), r.getheader("ETag") != tag)
c.request("GET", "/app.zip", headers={"If-None-Match": r.getheader("ETag")})
r = c.getresponse()
print(r.status, len(r.read()))
)";
    const fs::path ready = work / "ready";
    const fs::path go = work / "go";
    const std::string replaced = pattern(250000, 'A');
    std::thread replacer([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (!fs::exists(ready) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writeFile(h.publicDir() / "app.zip.new", replaced);
        fs::rename(h.publicDir() / "app.zip.new", h.publicDir() / "app.zip");
        writeFile(go, "");
    });
    ClientRun r = run(python(script) + " " + ready.string() + " " + go.string());
    replacer.join();
    EXPECT_EQ(r.out, "206 100\n200 250000 True\n304 0\n");
}

TEST_F(RealClients, FilesWhoseNamesEndInTheByte5CInGbk) {
    fs::create_directories(h.publicDir() / "衆");
    writeFile(h.publicDir() / "運.txt", "yun");
    writeFile(h.publicDir() / "衆" / "a.txt", "zhong");
    // curl sends the names percent-encoded as UTF-8.
    EXPECT_EQ(run("curl -sS -f " + base + "/%E9%81%8B.txt").out, "yun");
    EXPECT_EQ(run("curl -sS -f " + base + "/%E8%A1%86/a.txt").out, "zhong");
    EXPECT_EQ(run("curl -sS -f -r 1- " + base + "/%E9%81%8B.txt").out, "un");
}

}  // namespace
}  // namespace velmora
