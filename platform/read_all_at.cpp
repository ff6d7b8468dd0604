/*
 * Reads the range with pread, moving the offset by the bytes already read, until it is full; a
 * zero return at end of file or any error other than EINTR gives false.
 */
#include "platform/read_all_at.h"

#include <unistd.h>

#include <cerrno>

namespace velmora {

bool readAllAt(int fd, char* into, size_t length, int64_t offset) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, into + got, length - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace velmora
