// OutputQueue over a non-blocking socket pair: the exact bytes that leave,
// in order, whatever mix of copies and shared pieces was queued and however
// little the socket takes at a time; the bound counts only copied bytes
// still waiting; a full socket is not a failure, a closed peer is.
#include "net/output_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace velmora {
namespace {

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
    struct Append {
        bool shared;
        size_t offset;  // into `stored` (shared), or the salt of a copy
        size_t length;
    };
    struct Case {
        const char* what;
        std::vector<Append> appends;
        int sendBuffer;
    };
    const Case cases[] = {
        {"a 4-byte copy after a 20,000-byte shared piece", {{true, 5000, 20000}, {false, 2, 4}}, 0},
        {"copies after a shared piece that ends inside its bytes", {{true, 1000, 3}, {false, 3, 10}, {false, 4, 10}}, 0},
        {"small copies merged, then shared, then copies", {{false, 1, 5}, {false, 2, 7}, {true, 0, 50}, {false, 3, 9}}, 0},
        {"copies reaching the merge size and beyond", {{false, 1, 60000}, {false, 2, 5000}, {false, 3, 70000}}, 0},
        {"large mix through a small send buffer",
         {{false, 1, 100000}, {true, 7, 300000}, {false, 2, 10}, {true, 390000, 10000}, {false, 3, 1}},
         4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair(c.sendBuffer);
        ASSERT_TRUE(pair.writer.valid());
        OutputQueue queue;
        std::string expected;
        for (const Append& a : c.appends) {
            if (a.shared) {
                queue.appendShared(stored, a.offset, a.length);
                expected += stored->substr(a.offset, a.length);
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

}  // namespace
}  // namespace velmora
