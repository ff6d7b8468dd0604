// The mapping of Linux errors to the engine's failure codes.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/socket_errors.h"

namespace velmora {
namespace {

// Each errno is mapped and then classed. Resets, broken pipes, aborts, disconnects, timeouts and
// bad descriptors give release codes; pending, cancelled and zero do not. An errno with no listed
// code becomes kUnlisted plus the errno, as ENOMEM shows. kAbandonedWait, which no errno here maps
// to, also counts as a release code.
TEST(SocketErrors, GoneSocketsMapToReleaseCodesOthersDoNot) {
    struct Case {
        int err;
        int code;
        bool release;
    };
    const Case cases[] = {
        {0, 0, false},
        {ECONNRESET, failure::kNetNameDeleted, true},
        {EPIPE, failure::kNetNameDeleted, true},
        {ECONNABORTED, failure::kConnectionAborted, true},
        {ENOTCONN, failure::kConnectionAborted, true},
        {ESHUTDOWN, failure::kConnectionAborted, true},
        {ETIMEDOUT, failure::kSemaphoreTimeout, true},
        {EBADF, failure::kInvalidHandle, true},
        {EAGAIN, failure::kIoPending, false},
        {EINPROGRESS, failure::kIoPending, false},
        {ECANCELED, failure::kOperationAborted, false},
        {ENOMEM, failure::kUnlisted + ENOMEM, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureCodeFromErrno(c.err), c.code) << c.err;
        EXPECT_EQ(isReleaseCode(failureCodeFromErrno(c.err)), c.release) << c.err;
    }
    EXPECT_TRUE(isReleaseCode(failure::kAbandonedWait));
}

}  // namespace
}  // namespace velmora
