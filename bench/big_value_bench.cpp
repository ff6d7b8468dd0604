// A project whose update file (gxwj) is large: three clients download it at
// once while a probe asks another project's version, one query after the
// other, on its own keep-alive connection. Prints, for each size, the
// download times and the probe's p50, p99 and maximum wait and how many
// waited 250 ms or more (the aim: p99 under 10 ms, none at 250 ms, with
// values of 300 MB and 1.5 GB). The server runs in this process on
// 127.0.0.1; the table lives in a temporary folder.
//
//   big_value_bench [MiB ...]   (default: 300 1536)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/server_settings.h"
#include "app/service_control.h"
#include "platform/text_codec.h"
#include "service/update_service.h"
#include "test_support/download_probe.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"

namespace {

using namespace velmora;

char patternByte(uint64_t offset) { return static_cast<char>(offset % 251); }

bool runOnce(uint64_t mebibytes) {
    TempDir tmp;
    setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
    UpdateService service;
    service.prepare();
    service.publicDir = (tmp.path() / "public").string() + "/";
    const uint64_t size = mebibytes << 20;
    {
        Bytes value(size, '\0');
        for (uint64_t i = 0; i < size; ++i) value[i] = patternByte(i);
        std::lock_guard<Lock> hold(service.storeLock);
        MemDatabase& store = service.projectStore;
        store.addRecord({"1", "demo", "1", "1.0.0", "", ""});
        store.appendBlank();
        store.setValue(1, Bytes("2"));
        store.setValue(2, Bytes("big"));
        store.setValue(6, std::move(value));
    }
    ServerSettingTexts settings = defaultSettingTexts();
    settings.listenAddress = "127.0.0.1";
    settings.timeout = "60";
    StartOutcome started;
    for (int attempt = 0; attempt < 5; ++attempt) {
        settings.port = std::to_string(pickFreePort());
        started = startAllServices(service, settings);
        if (started.result == StartResult::Started) break;
    }
    if (started.result != StartResult::Started) {
        std::fprintf(stderr, "the server did not start\n");
        return false;
    }
    ProbePlan plan;
    plan.port = std::atoi(settings.port.c_str());
    plan.downloadTarget = "/gx/big/gxwj";
    plan.expectedBytes = size;
    plan.expectedByte = patternByte;
    plan.probeTarget = "/gx/demo/zxbbh";
    plan.probeBody = "1.0.0";
    plan.timeLimitSeconds = 600;
    const ProbeFigures figures = runDownloadsWithProbe(plan);
    stopAllServices(service);
    std::printf("== value of %llu MiB, 3 parallel downloads\n%s", static_cast<unsigned long long>(mebibytes),
                figures.summary().c_str());
    bool whole = true;
    for (const DownloadRun& d : figures.downloads) whole = whole && d.whole;
    return whole && figures.probeFailures == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {300, 1536};
    bool ok = true;
    for (uint64_t mib : sizes) ok = runOnce(mib) && ok;
    return ok ? 0 : 1;
}
