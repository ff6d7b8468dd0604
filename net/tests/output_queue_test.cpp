// OutputQueue over a non-blocking socket pair: the exact bytes that leave,
// in order, whatever mix of copies, shared pieces and file ranges was
// queued and however little the socket takes at a time; the bound counts
// only copied bytes still waiting; a full socket is not a failure, a closed
// peer or a file shorter than its queued range is.
#include "net/output_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "net/tests/engine_fixture.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

using testing::fileHolding;

// A connected non-blocking stream pair: `writer` for the queue, `reader`
// for the test. A small send buffer makes the queue write in many parts.
struct SocketPair {
    explicit SocketPair(int sendBuffer = 0) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
        writer = UniqueFd(fds[0]);
        reader = UniqueFd(fds[1]);
        if (sendBuffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    // Everything the reader can take now.
    std::string readAvailable() {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(reader.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    UniqueFd writer;
    UniqueFd reader;
};

// Writes and reads in turn until the queue is empty (bounded: a queue that
// stops making progress ends the loop); what the reader got.
std::string drainThrough(OutputQueue& queue, SocketPair& pair) {
    std::string got;
    for (int round = 0; round < 100000 && !queue.empty(); ++round) {
        const OutputQueue::WriteResult result = queue.writeTo(pair.writer.get());
        if (result.failed) break;
        got += pair.readAvailable();
    }
    return got + pair.readAvailable();
}

std::string pattern(size_t size, char salt) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i / 7 + static_cast<size_t>(salt)) % 26);
    return out;
}

// The bytes leave exactly as queued: copies that follow a shared piece stay
// copies (a small one after a short shared piece included), neighbouring
// copies merge without losing a byte, and pieces cut by a full socket go on
// where they stopped.
TEST(OutputQueue, BytesLeaveExactlyAsQueued) {
    const auto stored = std::make_shared<const std::string>(pattern(400000, 1));
    const std::string onDisk = pattern(600000, 5);
    const SharedFile file = fileHolding(onDisk);
    ASSERT_TRUE(file);
    enum Kind { Copy, Shared, File };
    struct Append {
        Kind kind;
        size_t offset;  // into `stored` or `file`, or the salt of a copy
        size_t length;
    };
    struct Case {
        const char* what;
        std::vector<Append> appends;
        int sendBuffer;
    };
    const Case cases[] = {
        {"a 4-byte copy after a 20,000-byte shared piece", {{Shared, 5000, 20000}, {Copy, 2, 4}}, 0},
        {"copies after a shared piece that ends inside its bytes", {{Shared, 1000, 3}, {Copy, 3, 10}, {Copy, 4, 10}}, 0},
        {"small copies merged, then shared, then copies", {{Copy, 1, 5}, {Copy, 2, 7}, {Shared, 0, 50}, {Copy, 3, 9}}, 0},
        {"copies reaching the merge size and beyond", {{Copy, 1, 60000}, {Copy, 2, 5000}, {Copy, 3, 70000}}, 0},
        {"large mix through a small send buffer",
         {{Copy, 1, 100000}, {Shared, 7, 300000}, {Copy, 2, 10}, {Shared, 390000, 10000}, {Copy, 3, 1}},
         4096},
        // A copy after a file range starts a segment of its own instead of
        // joining the copy before the range.
        {"a head, a file range, a copy and the file's end",
         {{Copy, 1, 300}, {File, 0, 400000}, {Copy, 2, 20}, {File, 400000, 200000}},
         0},
        {"file ranges and shared pieces through a small send buffer",
         {{File, 123, 250000}, {Shared, 9, 70000}, {File, 599990, 10}, {Copy, 4, 3}, {File, 1, 1}},
         4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair(c.sendBuffer);
        ASSERT_TRUE(pair.writer.valid());
        OutputQueue queue;
        std::string expected;
        for (const Append& a : c.appends) {
            if (a.kind == Shared) {
                queue.appendShared(stored, a.offset, a.length);
                expected += stored->substr(a.offset, a.length);
            } else if (a.kind == File) {
                queue.appendFile(file, static_cast<int64_t>(a.offset), a.length);
                expected += onDisk.substr(a.offset, a.length);
            } else {
                const std::string copy = pattern(a.length, static_cast<char>('A' + a.offset));
                ASSERT_TRUE(queue.appendCopy(copy.data(), copy.size()));
                expected += copy;
            }
        }
        EXPECT_EQ(queue.size(), static_cast<int64_t>(expected.size()));
        const std::string got = drainThrough(queue, pair);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.size(), 0);
        EXPECT_EQ(queue.copiedBytes(), 0u);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "first difference at byte "
                                     << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    }
}

// Only copied bytes that have not left count toward the bound: a peer that
// reads steadily can be sent any amount over time, shared bytes never
// count, and a full bound refuses a copy without queueing any of it.
TEST(OutputQueue, TheBoundCountsOnlyCopiedBytesStillWaiting) {
    SocketPair pair;
    ASSERT_TRUE(pair.writer.valid());
    OutputQueue queue;
    const std::string block(64 * 1024, 'c');
    size_t queued = 0;
    while (queued < OutputQueue::kCopiedBound) {
        const size_t length = std::min(block.size(), OutputQueue::kCopiedBound - queued);
        ASSERT_TRUE(queue.appendCopy(block.data(), length));
        queued += length;
    }
    EXPECT_EQ(queue.copiedBytes(), OutputQueue::kCopiedBound);
    EXPECT_FALSE(queue.appendCopy("x", 1));
    EXPECT_EQ(queue.size(), static_cast<int64_t>(OutputQueue::kCopiedBound));
    const auto shared = std::make_shared<const std::string>(1024 * 1024, 's');
    queue.appendShared(shared, 0, shared->size());
    const SharedFile file = fileHolding(std::string(1024 * 1024, 'd'));
    ASSERT_TRUE(file);
    queue.appendFile(file, 0, 1024 * 1024);
    EXPECT_EQ(queue.copiedBytes(), OutputQueue::kCopiedBound);

    // The socket takes part of the copies: as much room comes free.
    const OutputQueue::WriteResult first = queue.writeTo(pair.writer.get());
    EXPECT_FALSE(first.failed);
    ASSERT_GT(first.written, 0u);
    ASSERT_LT(first.written, OutputQueue::kCopiedBound) << "the socket buffer took every copy";
    EXPECT_EQ(queue.copiedBytes(), OutputQueue::kCopiedBound - first.written);
    const std::string refill(first.written, 'r');
    EXPECT_TRUE(queue.appendCopy(refill.data(), refill.size()));
    EXPECT_FALSE(queue.appendCopy("x", 1));
    EXPECT_EQ(pair.readAvailable().size(), first.written);

    // Once everything has left, a whole bound fits again, and again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int64_t expected = queue.size();
        EXPECT_EQ(static_cast<int64_t>(drainThrough(queue, pair).size()), expected);
        EXPECT_EQ(queue.copiedBytes(), 0u);
        queued = 0;
        while (queued < OutputQueue::kCopiedBound) {
            const size_t length = std::min(block.size(), OutputQueue::kCopiedBound - queued);
            ASSERT_TRUE(queue.appendCopy(block.data(), length));
            queued += length;
        }
    }
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.copiedBytes(), 0u);
    EXPECT_TRUE(queue.appendCopy(block.data(), block.size()));
}

// A full socket only stops the write; a peer that is gone fails it. An
// empty queue writes nothing.
TEST(OutputQueue, FullSocketIsNotAFailureAndAClosedPeerIs) {
    SocketPair pair;
    ASSERT_TRUE(pair.writer.valid());
    OutputQueue queue;
    OutputQueue::WriteResult result = queue.writeTo(pair.writer.get());
    EXPECT_EQ(result.written, 0u);
    EXPECT_FALSE(result.failed);

    const auto shared = std::make_shared<const std::string>(4 * 1024 * 1024, 'f');
    queue.appendShared(shared, 0, shared->size());
    result = queue.writeTo(pair.writer.get());
    EXPECT_FALSE(result.failed);
    EXPECT_GT(result.written, 0u);
    EXPECT_EQ(queue.size(), static_cast<int64_t>(shared->size() - result.written));
    result = queue.writeTo(pair.writer.get());  // still full: nothing, no failure
    EXPECT_EQ(result.written, 0u);
    EXPECT_FALSE(result.failed);

    pair.reader.reset();
    result = queue.writeTo(pair.writer.get());
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(queue.empty());  // what did not leave stays until the owner clears it
}

// A file that ends before its queued range fails the write once the range
// is reached (the peer was promised bytes that cannot come), after the
// bytes before it and the file's own bytes up to its end left.
TEST(OutputQueue, AFileShorterThanItsRangeFailsTheWrite) {
    SocketPair pair;
    ASSERT_TRUE(pair.writer.valid());
    const SharedFile file = fileHolding(pattern(1000, 2));
    ASSERT_TRUE(file);
    OutputQueue queue;
    ASSERT_TRUE(queue.appendCopy("head:", 5));
    queue.appendFile(file, 900, 500);  // 100 bytes exist
    ASSERT_TRUE(queue.appendCopy("after", 5));
    const OutputQueue::WriteResult result = queue.writeTo(pair.writer.get());
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.written, 105u);
    EXPECT_EQ(pair.readAvailable(), "head:" + pattern(1000, 2).substr(900));
}

// The first write of a file answer: the head and as much of the range as
// the socket takes, read for the write; a file that ends early is told
// before anything is written.
TEST(OutputQueue, HeadAndFileWrittenAtOnce) {
    const std::string onDisk = pattern(700000, 3);
    const SharedFile file = fileHolding(onDisk);
    ASSERT_TRUE(file);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    struct Case {
        const char* what;
        size_t headLength;
        int64_t offset;
        size_t length;
        int sendBuffer;
        bool shortFile;
    };
    const Case cases[] = {
        {"head and a small range", head.size(), 10, 1000, 0, false},
        {"no head, the range from the start", 0, 0, 5000, 0, false},
        {"a range longer than one read: one read's worth at most", head.size(), 0, 600000, 0, false},
        {"a socket that takes part only", head.size(), 5, 300000, 4096, false},
        {"a range past the file's end", head.size(), 699000, 2000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair(c.sendBuffer);
        ASSERT_TRUE(pair.writer.valid());
        bool shortFile = false;
        const OutputQueue::WriteResult result = OutputQueue::writeHeadAndFile(
            pair.writer.get(), head.data(), c.headLength, file->get(), c.offset, c.length, shortFile);
        EXPECT_EQ(shortFile, c.shortFile);
        EXPECT_FALSE(result.failed);
        const std::string expected =
            head.substr(0, c.headLength) + onDisk.substr(static_cast<size_t>(c.offset), c.length);
        if (c.shortFile) {
            EXPECT_EQ(result.written, 0u);
            EXPECT_EQ(pair.readAvailable(), "");
            continue;
        }
        EXPECT_GT(result.written, 0u);
        EXPECT_LE(result.written, expected.size());
        const std::string got = pair.readAvailable();
        EXPECT_EQ(got.size(), result.written);
        EXPECT_TRUE(got == expected.substr(0, got.size()));
    }
}

}  // namespace
}  // namespace velmora
