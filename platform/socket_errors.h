#pragma once
// Failure codes of socket operations, in the numbering the engine branches
// on, and the one mapping from Linux errno values to them.
namespace velmora {

namespace failure {
inline constexpr int kNone = 0;
inline constexpr int kInvalidHandle = 6;
inline constexpr int kNetNameDeleted = 64;
inline constexpr int kSemaphoreTimeout = 121;
inline constexpr int kAbandonedWait = 735;
inline constexpr int kOperationAborted = 995;
inline constexpr int kIoPending = 997;
inline constexpr int kConnectionAborted = 1236;
// An errno with no counterpart maps to kUnlisted + errno.
inline constexpr int kUnlisted = 100000;
}  // namespace failure

// 0 for 0. "This socket is gone" (reset, broken pipe, timed out, aborted,
// bad descriptor, shut down, not connected) maps to a release code;
// EAGAIN/EWOULDBLOCK/EINPROGRESS to kIoPending; ECANCELED and EINTR to
// kOperationAborted; anything else to kUnlisted + errno.
int failureCodeFromErrno(int errnoValue);

// True for the codes that mean the socket is gone: 6, 64, 121, 735, 1236.
bool isReleaseCode(int code);

}  // namespace velmora
