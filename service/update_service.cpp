#include "service/update_service.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>

#include "platform/drive_paths.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"

namespace velmora {
namespace {

std::atomic<UpdateService*> currentService{nullptr};

}  // namespace

UpdateService::UpdateService(Notifier* notifier) : configStore(notifier) {
    // Large buffers (an update file, a file piece, a big frame) come and go
    // with single answers. Fixed thresholds keep the allocator from raising
    // them after the first large release: blocks of 128 KiB and more are
    // then always mapped on their own and given back to the system when
    // freed, and a freed heap top is returned too, so the server returns
    // near its idle size once the clients leave.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    setUpEngine();
    currentService.store(this, std::memory_order_release);
}

UpdateService::~UpdateService() {
    UpdateService* self = this;
    currentService.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

UpdateService* UpdateService::current() { return currentService.load(std::memory_order_acquire); }

std::string UpdateService::executablePublicDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "public/";
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return exe.substr(0, slash + 1) + "public/";
}

bool UpdateService::prepare() {
    configStore.init(utf8ToGbk("自动更新服务器"), "pz.ini", false);
    publicDir = executablePublicDir();
    const FsPath file = projectTableFile();
    if (!file.empty()) {
        // A history that cannot be read leaves nothing staged; the table
        // reloader says why.
        if (std::optional<std::vector<ReleaseCountRow>> counted = readReleaseCounts(file.str())) {
            releaseCounts.load(*counted);
        }
        std::string why;
        staged = loadStagedReleases(file.str(), nullptr, releaseCounts, &why);
    }
    if (!file.empty() && driveExists(projectTableWindowsPath())) {
        // A file that cannot be read leaves the store without a table rather
        // than with an empty one, so that a later save cannot overwrite the
        // publisher's projects; every query then answers "项目不存在".
        return projectStore.open(file, {});
    }
    projectStore.create(projectTableColumns());
    return true;
}

}  // namespace velmora
