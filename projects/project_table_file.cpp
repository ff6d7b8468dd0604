#include "projects/project_table_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/drive_paths.h"
#include "platform/text_codec.h"
#include "platform/unique_fd.h"

namespace velmora {

std::vector<FieldDescriptor> projectTableColumns() {
    return {
        {utf8ToGbk("ID"), 3},           {utf8ToGbk("项目名称"), 10}, {utf8ToGbk("是否更新"), 11},
        {utf8ToGbk("最新版本号"), 11}, {utf8ToGbk("更新地址"), 11}, {utf8ToGbk("数据"), 11},
    };
}

Text projectTableWindowsPath() { return utf8ToGbk("C:\\To configure\\自动更新服务器\\sjk.dll"); }

FsPath projectTableFile() {
    // Made from the drive-C folder (UTF-8) and the fixed GBK tail, and never
    // turned into GBK on its way to the store.
    return FsPath(localPath(projectTableWindowsPath()).value_or(std::string()));
}

// The store takes the name as it is, so any folder name works, also one
// that GBK cannot write.
bool openProjectTable(MemDatabase& table, const std::string& path) { return table.open(FsPath(path), {}); }

bool saveProjectTable(MemDatabase& table, const std::string& path) { return table.save(FsPath(path), {}); }

std::optional<Bytes> readWholeFile(const std::string& path, const ReadProgress& progress) {
    // Opened without waiting, so that a FIFO cannot hold the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    const uint64_t total = static_cast<uint64_t>(st.st_size);
    // Read straight into the result: one copy of a large file, not two.
    constexpr size_t kPiece = 4 << 20;
    Bytes out;
    size_t used = 0;
    out.resize(static_cast<size_t>(total));
    for (;;) {
        if (out.size() - used < 65536) out.resize(out.size() + 65536);  // the file grew
        const size_t want = std::min(kPiece, out.size() - used);
        const ssize_t n = ::read(fd.get(), out.data() + used, want);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        used += static_cast<size_t>(n);
        if (progress) progress(used, total);
    }
    out.resize(used);
    return out;
}

}  // namespace velmora
