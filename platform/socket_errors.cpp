/*
 * Translates errno values into the engine's failure numbering and tells which of those codes mean
 * the socket is gone.
 */
#include "platform/socket_errors.h"

#include <cerrno>

namespace velmora {

int failureCodeFromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0: return failure::kNone;
        case ECONNRESET:
        case EPIPE:
        case ENETRESET:
        case EHOSTUNREACH:
        case ENETUNREACH: return failure::kNetNameDeleted;
        case ECONNABORTED:
        case ESHUTDOWN:
        case ENOTCONN: return failure::kConnectionAborted;
        case ETIMEDOUT: return failure::kSemaphoreTimeout;
        case EBADF:
        case ENOTSOCK: return failure::kInvalidHandle;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS: return failure::kIoPending;
        case ECANCELED:
        case EINTR: return failure::kOperationAborted;
        // The errno stays recoverable from the code, so ENOMEM (12) becomes 100012.
        default: return failure::kUnlisted + errnoValue;
    }
}

// kOperationAborted and kIoPending return false, so an interrupted or pending call is not a
// release; kAbandonedWait counts as one although failureCodeFromErrno never yields it.
bool isReleaseCode(int code) {
    switch (code) {
        case failure::kInvalidHandle:
        case failure::kNetNameDeleted:
        case failure::kSemaphoreTimeout:
        case failure::kAbandonedWait:
        case failure::kConnectionAborted: return true;
        default: return false;
    }
}

}  // namespace velmora
