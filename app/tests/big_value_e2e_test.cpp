// A project whose update file (gxwj) is large, fetched by three clients at
// once while a probe keeps asking another project's version on its own
// connection: every download arrives whole and every probe is answered.
// The figures (download times, probe p50/p99/max) are printed; the 1.5 GB
// case and the targets are in bench/big_value_bench.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>

#include "app/tests/service_harness.h"
#include "platform/text_codec.h"
#include "test_support/download_probe.h"

namespace velmora {
namespace {

constexpr uint64_t kValueBytes = uint64_t{300} << 20;

char patternByte(uint64_t offset) { return static_cast<char>(offset % 251); }

TEST(BigValue, ThreeParallelDownloadsOf300MBArriveWholeWhileQueriesGoOn) {
    ServiceHarness h;
    h.addProject({"demo", "1", "1.0.0", "", ""});
    {
        Bytes value(kValueBytes, '\0');
        for (uint64_t i = 0; i < kValueBytes; ++i) value[i] = patternByte(i);
        std::lock_guard<Lock> hold(h.service().storeLock);
        MemDatabase& store = h.service().projectStore;
        ASSERT_TRUE(store.appendBlank());
        store.setValue(1, Bytes("2"));
        store.setValue(2, utf8ToGbk("big"));
        store.setValue(6, std::move(value));
    }
    ASSERT_TRUE(h.start());
    ProbePlan plan;
    plan.port = h.port();
    plan.downloadTarget = "/gx/big/gxwj";
    plan.expectedBytes = kValueBytes;
    plan.expectedByte = patternByte;
    plan.probeTarget = "/gx/demo/zxbbh";
    plan.probeBody = "1.0.0";
    plan.timeLimitSeconds = 240;
    const ProbeFigures figures = runDownloadsWithProbe(plan);
    std::cout << "300 MB value, 3 parallel downloads:\n" << figures.summary();
    for (const DownloadRun& d : figures.downloads) EXPECT_TRUE(d.whole);
    EXPECT_EQ(figures.probeFailures, 0u);
    EXPECT_GT(figures.probes, 0u);
}

}  // namespace
}  // namespace velmora
