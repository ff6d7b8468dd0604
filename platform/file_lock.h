#pragma once
// FileLock: the lock that every process takes around a read, an addition and
// a write of one file beside the data, so that several processes on one
// data folder (the window and a headless server, or two servers) add to the
// file instead of overwriting each other. Readers of the file need no lock:
// it is still replaced whole and atomically.
//
// The lock is a file of its own beside the locked one ("<file>.lock", never
// replaced, so every process locks the same inode), opened through the
// folder's descriptor without following links (file_beside.h) and held with
// flock from construction to destruction. Not copyable.
#include <string>

#include "platform/unique_fd.h"

namespace velmora {

class FileLock {
public:
    // Waits for the lock of `filePath` (UTF-8). On failure held() is false
    // and `*why` says why.
    FileLock(const std::string& filePath, std::string* why);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

}  // namespace velmora
