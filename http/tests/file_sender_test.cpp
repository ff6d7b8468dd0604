// Whole files and byte ranges, over the recording transport.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "http/file_sender.h"
#include "http/tests/layer_fixture.h"
#include "platform/text_codec.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Fixture over LayerTest that gives each test a fresh directory of its own. The directory is made
// under VELMORA_TEST_TMP when that is set, and under the system temporary directory otherwise, and
// it is removed with everything in it after the test.
class Files : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        const char* base = std::getenv("VELMORA_TEST_TMP");
        fs::path root = base ? fs::path(base) : fs::temp_directory_path();
        fs::create_directories(root);
        std::string pattern = (root / "http-files-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created directory's
        // name afterwards. A null result fails the test before any file is written.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    // remove_all also takes away the FIFOs, folders and the sparse 3 GiB file that some tests
    // leave in the directory.
    void TearDown() override { fs::remove_all(dir); }

    Text makeFile(const std::string& name, const std::string& content) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete on disk before its path is returned. Binary mode keeps bytes such as "\r\n"
        // unchanged.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }
    // Runs `send` inside a GET (or the given request's) callback.
    Bytes during(const char* request, const std::function<void(int32_t, int32_t)>& send) {
        // Clearing first makes io.all() and io.sends describe only what this one request produced.
        io.sends.clear();
        // The hook holds send by reference, so it is reset once deliver returns and can't be
        // called after send is gone.
        answer = [&](Event& e) { send(e.slot, e.socket); };
        deliver(request);
        answer = nullptr;
        return io.all();
    }
    Bytes range(const Text& file, const Text& start, const Text& end, const char* method = "GET") {
        // Either bound may be empty, which gives the open ("500-"), suffix ("-500") and empty
        // ("-") forms of the header.
        const std::string request = std::string(method) + " /f HTTP/1.1\r\nRange: bytes=" + start + "-" + end + "\r\n\r\n";
        return during(request.c_str(), [&](int32_t slot, int32_t sock) {
            // These are copies because the sender takes its path and bounds as modifiable Text and
            // may rewrite the path. The backslash test shows it turning "\" into "/".
            Text path = file, a = start, b = end;
            // Every call here reports 1, even when the answer is a 416 or a 404, so the tests
            // judge the result by the bytes sent.
            EXPECT_EQ(server.SendFileRange(slot, sock, path, a, b), 1);
        });
    }

    // Set in SetUp; each test's files live directly inside it.
    fs::path dir;
};

// Repeats "0123456789", so digits(12) is "012345678901" and the byte at offset i is '0' + i % 10.
// A range cut at the wrong offset shows up as a wrong first digit.
std::string digits(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
    return out;
}

TEST_F(Files, WholeFileHeadAndPieces) {
    // One million bytes is more than two pieces: 1000000 = 2 × 409600 + 180800.
    const std::string content = digits(1000000);
    const Text file = makeFile("big.txt", content);
    bool ok = false;
    const Bytes sent = during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        Text path = file;
        ok = server.SendFile(slot, sock, path, "", {}, true);
    });
    EXPECT_TRUE(ok);
    const std::string head =
        "HTTP/1.1 200 OK\r\nServer: VRLN/1.00\r\nContent-Length: 1000000\r\nAccept-Ranges: bytes\r\n" +
        fileValidators(file) + "Content-Type: text/plain\r\n\r\n";
    // The whole answer is the head followed by every file byte, with no gap or repeat where the
    // pieces meet.
    EXPECT_EQ(sent, head + content);
    // Pieces of 409600 file bytes; the head travels with the first.
    ASSERT_EQ(io.sends.size(), 3u);
    // The sends are the head plus the first 409600 bytes, then 409600 bytes, then the 180800 left
    // over.
    EXPECT_EQ(io.sends[0].size(), head.size() + 409600);
    EXPECT_EQ(io.sends[1].size(), 409600u);
    EXPECT_EQ(io.sends[2].size(), 180800u);
}

// Once the head is out the client counts on Content-Length bytes: a file
// that shrinks under the transfer must end the connection, not leave the
// client to read the next response as this body.
TEST_F(Files, FileThatShrinksDuringTheTransferEndsTheConnection) {
    const Text file = makeFile("shrinks.bin", std::string(1000000, 's'));
    // After the first send the file is cut from 1000000 to 1000 bytes, so the sender's next read
    // falls short of the length its head already promised.
    io.afterSend = [&] { fs::resize_file(file, 1000); };
    bool ok = true;
    during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        Text path = file;
        ok = server.SendFile(slot, sock, path);
    });
    // Reset so the hook can't resize the file on any later send.
    io.afterSend = nullptr;
    EXPECT_FALSE(ok);
    // Only the first piece went out; nothing was sent once the shortfall was seen.
    EXPECT_EQ(io.sends.size(), 1u);
    // The connection in the fixture's slot kSlot is closed, so no later response can be read as
    // the rest of this body.
    EXPECT_EQ(io.closed, (std::vector<int32_t>{kSlot}));
}

TEST_F(Files, DownloadNameCookiesBackslashesAndHead) {
    makeFile("a.zip", "zip!");
    // The spec is written into the head as "Set-Cookie: c=1; path=/".
    const std::vector<CookieSpec> cookies = {{"c=1", 0, ""}};
    Text path = (dir / "a.zip").string();
    // The path is given with backslashes so the check below can show that the sender turns them
    // back into "/" in the caller's variable.
    std::replace(path.begin(), path.end(), '/', '\\');
    bool ok = false;
    const Bytes sent = during("HEAD /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        // Passing a download name switches the head to "Content-type: application/octet-stream"
        // plus a Content-Disposition naming x.bin, whatever the file's own name is.
        ok = server.SendFile(slot, sock, path, "x.bin", cookies);
    });
    EXPECT_TRUE(ok);
    // The sender rewrote the caller's path, and its separators are "/" again.
    EXPECT_EQ(path, (dir / "a.zip").string());
    // A HEAD request gets the head only.
    EXPECT_EQ(sent,
              "HTTP/1.1 200 OK\r\nServer: VRLN/1.00\r\nSet-Cookie: c=1; path=/\r\nContent-Length: 4\r\n" +
                  fileValidators((dir / "a.zip").string()) +
                  "Content-type: application/octet-stream\r\nContent-Disposition: attachment; filename=x.bin\r\n\r\n");
}

TEST_F(Files, EmptyFileIsASuccessAndAMissingOneSendsNothing) {
    const Text empty = makeFile("empty", "");
    bool ok = false;
    Bytes sent = during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        Text path = empty;
        ok = server.SendFile(slot, sock, path);
    });
    // An empty file is still a success: it gets a full 200 head with Content-Length 0 and the
    // file's validators.
    EXPECT_TRUE(ok);
    EXPECT_EQ(sent,
              "HTTP/1.1 200 OK\r\nServer: VRLN/1.00\r\nContent-Length: 0\r\n" + fileValidators(empty) +
                  "Content-Type: application/octet-stream\r\n\r\n");
    // Reset to true so that the false checked below can only come from SendFile.
    ok = true;
    sent = during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        Text path = (dir / "missing.txt").string();
        ok = server.SendFile(slot, sock, path);
    });
    EXPECT_FALSE(ok);
    // SendFile sends no answer at all for a missing file. SendFileRange answers a missing file
    // with a 404 instead.
    EXPECT_EQ(sent, "");
}

TEST_F(Files, ByteRanges) {
    const std::string content = digits(1000);
    const Text file = makeFile("r.txt", content);
    const Text one = makeFile("one.bin", "Q");
    // Builds the expected 206 answer. The validators are taken from the text file for text/plain
    // and from one.bin otherwise, since only those two files are asked for here.
    auto partial = [&](const char* contentRange, const std::string& body, const char* type = "text/plain") {
        return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::string(contentRange) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nAccept-Ranges: bytes\r\n" +
               fileValidators(std::string(type) == "text/plain" ? file : one) + "Content-Type: " +
               type + "\r\nServer: VRLN/1.00\r\n\r\n" + body;
    };
    // Bounds are inclusive, so 0-99 is 100 bytes.
    EXPECT_EQ(range(file, "0", "99"), partial("0-99/1000", content.substr(0, 100)));
    EXPECT_EQ(range(file, "500", ""), partial("500-999/1000", content.substr(500)));
    // An empty start makes the end a suffix length, so this asks for the last 500 bytes, 500-999.
    EXPECT_EQ(range(file, "", "500"), partial("500-999/1000", content.substr(500)));
    // An end past the file is cut to the last byte, 999, so 990-5000 sends 10 bytes.
    EXPECT_EQ(range(file, "990", "5000"), partial("990-999/1000", content.substr(990)));
    // A suffix longer than the file sends the whole file, still as a 206.
    EXPECT_EQ(range(file, "", "5000"), partial("0-999/1000", content));
    EXPECT_EQ(range(one, "0", ""), partial("0-0/1", "Q", "application/octet-stream"));
    const std::string unsatisfiable =
        "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n"
        "Server: VRLN/1.00\r\n\r\n";
    // The cases are a start at the size, a start past it, a start after the end, a suffix of zero,
    // no bounds at all, and a start that is not a number. Each gets a 416 that names the size.
    for (auto [a, b] : {std::pair{"1000", ""}, {"2000", "3000"}, {"50", "10"}, {"", "0"}, {"", ""}, {"x", "1"}}) {
        EXPECT_EQ(range(file, a, b), unsatisfiable) << a << "-" << b;
    }
    // HEAD gets the head of the 206 without its bytes.
    EXPECT_EQ(range(file, "0", "99", "HEAD"), partial("0-99/1000", "").replace(
                                                  partial("0-99/1000", "").find("Length: 0"), 9, "Length: 100"));
    // Through the range form a missing file gets a 404 with an empty body, unlike SendFile, which
    // sends nothing.
    EXPECT_EQ(range((dir / "nope").string(), "0", "1"),
              "HTTP/1.1 404 Not Found\r\nServer: VRLN/1.00\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
}

// Validators and the conditions built on them: a current copy gets 304, a
// resume whose copy is of another version of the file gets the whole file.
TEST_F(Files, ConditionalRequests) {
    const std::string content = digits(1000);
    const Text file = makeFile("c.txt", content);
    // Ten seconds old, so that its Last-Modified date names one version.
    timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 10, 0}};
    // times[0] uses UTIME_OMIT, so only the modification time changes. It is set to whole seconds,
    // with zero nanoseconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string lines = fileValidators(file);
    // lines is "Last-Modified: <date>\r\nETag: <tag>\r\n". The tag starts 6 characters after the
    // position of "ETag: ", and its length leaves out those 6 and the closing "\r\n", so the
    // quotes stay part of the tag.
    const std::string tag = lines.substr(lines.find("ETag: ") + 6, lines.size() - lines.find("ETag: ") - 8);
    // "Last-Modified: " is 15 characters long, so the date runs from offset 15 to the first
    // "\r\n".
    const std::string date = lines.substr(15, lines.find("\r\n") - 15);
    // whole asks for the whole file. part asks for bytes 0-9 through SendFileRange. Each adds its
    // extra header lines before the closing blank line.
    auto whole = [&](const std::string& headers) {
        const std::string request = "GET /c HTTP/1.1\r\n" + headers + "\r\n";
        return during(request.c_str(), [&](int32_t slot, int32_t sock) {
            Text path = file;
            server.SendFile(slot, sock, path, "", {}, true);
        });
    };
    auto part = [&](const std::string& headers) {
        const std::string request = "GET /c HTTP/1.1\r\nRange: bytes=0-9\r\n" + headers + "\r\n";
        return during(request.c_str(), [&](int32_t slot, int32_t sock) {
            Text path = file, a = "0", b = "9";
            server.SendFileRange(slot, sock, path, a, b);
        });
    };
    // A 304 carries the server line and both validators, and no body.
    const std::string notModified = "HTTP/1.1 304 Not Modified\r\nServer: VRLN/1.00\r\n" + lines + "\r\n";
    struct Case {
        const char* what;
        Bytes sent;
        std::string startsWith;
    };
    // Every answer is produced while the array is being built, in the order listed, and all of
    // them are checked afterwards.
    const Case cases[] = {
        {"no condition", whole(""), "HTTP/1.1 200 OK"},
        {"if-none-match the tag", whole("If-None-Match: " + tag + "\r\n"), notModified},
        {"if-none-match a list with the weak tag", whole("if-none-match: \"x\", W/" + tag + "\r\n"), notModified},
        {"if-none-match another tag", whole("If-None-Match: \"other\"\r\n"), "HTTP/1.1 200 OK"},
        {"if-none-match any", whole("If-None-Match: *\r\n"), notModified},
        // A tag that does not match decides: the date is then not looked at.
        {"if-none-match an old tag with the current date",
         whole("If-None-Match: \"old\"\r\nIf-Modified-Since: " + date + "\r\n"), "HTTP/1.1 200 OK"},
        {"the current date with if-none-match an old tag",
         whole("If-Modified-Since: " + date + "\r\nIf-None-Match: \"old\"\r\n"), "HTTP/1.1 200 OK"},
        {"if-modified-since the date", whole("If-Modified-Since: " + date + "\r\n"), notModified},
        {"if-modified-since another date", whole("If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"), "HTTP/1.1 200 OK"},
        {"range", part(""), "HTTP/1.1 206 Partial Content"},
        {"if-range the tag", part("If-Range: " + tag + "\r\n"), "HTTP/1.1 206 Partial Content"},
        {"if-range the date", part("If-Range: " + date + "\r\n"), "HTTP/1.1 206 Partial Content"},
        {"if-range an old tag", part("If-Range: \"1-2\"\r\n"), "HTTP/1.1 200 OK"},
        {"range of a current copy", part("If-None-Match: " + tag + "\r\n"), notModified},
        {"range with an old tag and the current date",
         part("If-None-Match: \"old\"\r\nIf-Modified-Since: " + date + "\r\n"), "HTTP/1.1 206 Partial Content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the start of each answer is compared, so the rest of a 206 or a 304 is not checked
        // here.
        EXPECT_EQ(c.sent.substr(0, c.startsWith.size()), c.startsWith);
        // A 200 that is sent in place of a 304 or a 206 must still carry the whole file and the
        // current validators.
        if (c.startsWith == "HTTP/1.1 200 OK") {
            EXPECT_EQ(c.sent.substr(c.sent.size() - content.size()), content);
            EXPECT_NE(c.sent.find(lines), std::string::npos);
        }
    }
}

// The tag is the size and the modification time to the nanosecond, in
// hexadecimal, the nanoseconds always in 8 digits; Last-Modified is the
// second in the HTTP date form.
TEST_F(Files, ValidatorsAreTheSizeAndTheModificationTimeToTheNanosecond) {
    struct Case {
        long nanos;
        const char* tag;
    };
    // A worked example: 1000 bytes is 3e8, the second 1700000000 is 6553f100, and 123456789
    // nanoseconds is 75bcd15, padded to 075bcd15. 5 nanoseconds pads to 00000005.
    const Case cases[] = {
        {123456789, "\"3e8-6553f100075bcd15\""},
        {5, "\"3e8-6553f10000000005\""},
        {0, "\"3e8-6553f10000000000\""},
        {999999999, "\"3e8-6553f1003b9ac9ff\""},
    };
    const Text file = makeFile("v.bin", std::string(1000, 'v'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // Access and modification times are both set to the same instant for each case.
        const timespec times[2] = {{1700000000, c.nanos}, {1700000000, c.nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        const Bytes sent = during("HEAD /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
            Text path = file;
            server.SendFile(slot, sock, path);
        });
        // Last-Modified has only second precision, so it is the same in all four cases while the
        // tag differs.
        const std::string lines = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\nETag: " + std::string(c.tag) + "\r\n";
        EXPECT_NE(sent.find(lines), std::string::npos) << sent;
        EXPECT_EQ(fileValidators(file), lines);  // the tests' own helper agrees
    }
}

// An update file replaced by another of the same size within the same
// second: a client holding the old tag and the (unchanged) date gets the
// new file, whole or in part, never 304.
TEST_F(Files, AFileReplacedWithinTheSameSecondGetsANewTag) {
    const Text file = makeFile("update.zip", std::string(1000, 'o'));
    // The old file is modified at nanosecond 100 of one second and its replacement at nanosecond
    // 200 of the same second, so only the tag can tell the two apart.
    const timespec before[2] = {{1700000000, 100}, {1700000000, 100}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before, 0), 0);
    auto tagOf = [](const Bytes& answer) {
        const size_t at = answer.find("ETag: ") + 6;
        // Returns the tag with its quotes, from just after "ETag: " up to the end of that line.
        return answer.substr(at, answer.find("\r\n", at) - at);
    };
    auto get = [&](const std::string& headers) {
        const std::string request = "GET /f HTTP/1.1\r\n" + headers + "\r\n";
        return during(request.c_str(), [&](int32_t slot, int32_t sock) {
            Text path = file;
            server.SendFile(slot, sock, path, "", {}, true);
        });
    };
    const Bytes first = get("");
    const std::string oldTag = tagOf(first);
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
    ASSERT_NE(first.find("Last-Modified: " + date + "\r\n"), std::string::npos);
    // Before the replacement the tag matches, so the client's copy is current and gets a 304.
    EXPECT_TRUE(get("If-None-Match: " + oldTag + "\r\n").starts_with("HTTP/1.1 304 "));

    const std::string replacement(1000, 'n');
    const Text next = makeFile("update.zip.new", replacement);
    const timespec after[2] = {{1700000000, 200}, {1700000000, 200}};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), after, 0), 0);
    // rename puts the new file under the old name. It has the same size and the same Last-Modified
    // second as the file it replaces.
    fs::rename(next, file);

    // Both conditions are sent. The old tag no longer matches, and that decides the answer even
    // though the date still matches.
    const Bytes whole = get("If-None-Match: " + oldTag + "\r\nIf-Modified-Since: " + date + "\r\n");
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 40);
    EXPECT_NE(tagOf(whole), oldTag);
    EXPECT_NE(whole.find("Last-Modified: " + date + "\r\n"), std::string::npos);
    EXPECT_TRUE(whole.ends_with("\r\n\r\n" + replacement));
    const Bytes part = range(file, "0", "9");
    // The range answer carries the same new tag as the whole-file answer.
    EXPECT_EQ(tagOf(part), tagOf(whole));
    // If-Range with the old tag no longer matches, so the range request gets the whole new file as
    // a 200 instead of 10 bytes.
    const Bytes resumed = during(("GET /f HTTP/1.1\r\nRange: bytes=0-9\r\nIf-Range: " + oldTag + "\r\n\r\n").c_str(),
                                 [&](int32_t slot, int32_t sock) {
                                     Text path = file, a = "0", b = "9";
                                     server.SendFileRange(slot, sock, path, a, b);
                                 });
    EXPECT_TRUE(resumed.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(resumed.ends_with("\r\n\r\n" + replacement));
}

TEST_F(Files, SparseFileOf3GiBReadAtItsLastByte) {
    const fs::path path = dir / "huge.bin";
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // 3 × 1024³ = 3221225472 bytes, which is past the largest 32-bit signed value, 2147483647.
        // Sizes and offsets must therefore be carried in 64 bits.
        const off_t size = 3LL * 1024 * 1024 * 1024;
        // ftruncate extends the file without writing its blocks, and only the last byte is
        // written.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::pwrite(fd, "Z", 1, size - 1), 1);
        ::close(fd);
    }
    // The last byte's offset is the size minus one, 3221225471.
    EXPECT_EQ(range(path.string(), "3221225471", ""),
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3221225471-3221225471/3221225472\r\n"
              "Content-Length: 1\r\nAccept-Ranges: bytes\r\n" + fileValidators(path.string()) +
                  "Content-Type: application/octet-stream\r\n"
              "Server: VRLN/1.00\r\n\r\nZ");
    // A suffix of 1 selects the same last byte.
    EXPECT_NE(range(path.string(), "", "1").find("Content-Range: bytes 3221225471-3221225471/3221225472\r\n"),
              std::string::npos);
    // The whole-file head carries the 64-bit length.
    const Bytes head = during("HEAD /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        Text p = path.string();
        server.SendFile(slot, sock, p);
    });
    EXPECT_NE(head.find("Content-Length: 3221225472\r\n"), std::string::npos);
}

// The file-system forms open the name as it is: names GBK cannot write, a
// GBK trail byte 0x5C ("運") and a backslash that is part of a Linux name.
TEST_F(Files, FileSystemNamesAreUsedAsTheyAre) {
    for (const std::string name : {"plain.txt", "bjørn-ß.txt", "emoji-\xF0\x9F\x93\xA6.txt", "運行.txt",
                                   "back\\slash.txt", "with space.txt"}) {
        const std::string content = "content of " + name;
        // fsPath is the path as the file system holds it, given unchanged to the ...At forms.
        const std::string fsPath = makeFile(name, content);
        bool ok = false;
        const Bytes whole = during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
            ok = server.SendFileAt(slot, sock, fsPath);
        });
        EXPECT_TRUE(ok) << name;
        EXPECT_TRUE(whole.ends_with("\r\n\r\n" + content)) << name;
        const Bytes part = during("GET /f HTTP/1.1\r\nRange: bytes=0-6\r\n\r\n", [&](int32_t slot, int32_t sock) {
            // Bytes 0-6 are the seven bytes "content", which every body here starts with.
            EXPECT_EQ(server.SendFileRangeAt(slot, sock, fsPath, "0", "6"), 1);
        });
        EXPECT_TRUE(part.starts_with("HTTP/1.1 206 ")) << name;
        EXPECT_TRUE(part.ends_with("\r\n\r\ncontent")) << name;
    }
}

// The GBK form turns separators into "/" but leaves a character whose
// second byte is 0x5C ("運", GBK DF 5C) whole.
TEST_F(Files, GbkPathWithATrailByteBackslash) {
    const std::string content = "run";
    makeFile("運行.txt", content);
    // The directory path is turned into GBK. An empty optional means it can't be written in GBK,
    // and the test stops there.
    const std::optional<std::string> gbkDir = utf8ToGbkStrict(dir.string());
    ASSERT_TRUE(gbkDir);
    // The directory and the name are joined with a backslash. The name's first character has the
    // trail byte 0x5C, a second backslash that must not be taken as a separator.
    Text path = *gbkDir + "\\\xDF\x5C\xD0\xD0.txt";
    bool ok = false;
    const Bytes sent = during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
        ok = server.SendFile(slot, sock, path);
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + content));
    // Only the joining backslash became "/"; the 0x5C inside the character is left in place.
    EXPECT_EQ(path, *gbkDir + "/\xDF\x5C\xD0\xD0.txt");
}

// Something other than a regular file in the file's place is refused at
// once; a FIFO with no writer would otherwise hold the sender in open().
TEST_F(Files, AFifoOrAFolderIsNotSent) {
    const std::string fifo = (dir / "pipe.bin").string();
    // Nothing opens the FIFO for writing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.bin");
    // Each kind is tried through both the whole-file form and the range form.
    for (const std::string& path : {fifo, (dir / "folder.bin").string()}) {
        bool ok = true;
        const Bytes sent = during("GET /f HTTP/1.1\r\n\r\n", [&](int32_t slot, int32_t sock) {
            ok = server.SendFileAt(slot, sock, path);
        });
        EXPECT_FALSE(ok) << path;
        // The request is refused before any byte is sent.
        EXPECT_EQ(sent, "") << path;
        const Bytes part = during("GET /f HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", [&](int32_t slot, int32_t sock) {
            server.SendFileRangeAt(slot, sock, path, "0", "1");
        });
        // The range form answers with a 404, just as it does for a missing file.
        EXPECT_TRUE(part.starts_with("HTTP/1.1 404 ")) << path;
    }
}

}  // namespace
}  // namespace velmora::testing
