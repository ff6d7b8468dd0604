#include "app/update_service.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>

#include "platform/drive_paths.h"
#include "platform/text_codec.h"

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

std::vector<FieldDescriptor> UpdateService::projectColumns() {
    return {
        {utf8ToGbk("ID"), 3},           {utf8ToGbk("项目名称"), 10}, {utf8ToGbk("是否更新"), 11},
        {utf8ToGbk("最新版本号"), 11}, {utf8ToGbk("更新地址"), 11}, {utf8ToGbk("数据"), 11},
    };
}

Text UpdateService::databaseWindowsPath() { return utf8ToGbk("C:\\To configure\\自动更新服务器\\sjk.dll"); }

FsPath UpdateService::databaseFile() {
    // Made from the drive-C folder (UTF-8) and the fixed GBK tail, and never
    // turned into GBK on its way to the store.
    return FsPath(localPath(databaseWindowsPath()).value_or(std::string()));
}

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
    const FsPath file = databaseFile();
    if (!file.empty() && driveExists(databaseWindowsPath())) {
        // A file that cannot be read leaves the store without a table rather
        // than with an empty one, so that a later save cannot overwrite the
        // publisher's projects; every query then answers "项目不存在".
        return projectStore.open(file, {});
    }
    projectStore.create(projectColumns());
    return true;
}

}  // namespace velmora
