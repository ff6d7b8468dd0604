#include "app/project_table_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_codec.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

// The store takes its paths as GBK text and converts them back.
std::optional<Text> storeFormOf(const std::string& path) { return utf8ToGbkStrict(path); }

}  // namespace

bool openProjectTable(MemDatabase& table, const std::string& path) {
    std::optional<Text> gbk = storeFormOf(path);
    // A name without a GBK form reads as a missing file.
    return table.open(gbk ? *gbk : Text(), {});
}

bool saveProjectTable(MemDatabase& table, const std::string& path) {
    std::optional<Text> gbk = storeFormOf(path);
    return table.save(gbk ? *gbk : Text(), {});
}

std::optional<Bytes> readWholeFile(const std::string& path) {
    // Opened without waiting, so that a FIFO cannot hold the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    Bytes out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace velmora
