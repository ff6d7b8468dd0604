#pragma once
// Parallel downloads of one large answer while a probe asks small questions
// one after the other on its own connection: how long each download took,
// whether each arrived whole, and how long the probe's answers waited.
// Every loop is bounded in count and time; the figures are for printing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

struct DownloadRun {
    uint64_t bytes = 0;      // body bytes received
    bool whole = false;      // the declared length arrived and every byte was as expected
    double seconds = 0;
};

struct ProbeFigures {
    std::vector<DownloadRun> downloads;
    size_t probes = 0;          // answered probe requests
    size_t probeFailures = 0;   // probe requests without a right answer
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    size_t atLeast250Ms = 0;
    std::string summary() const;
};

struct ProbePlan {
    int port = 0;
    std::string downloadTarget;     // e.g. "/gx/big/gxwj"
    uint64_t expectedBytes = 0;
    // The expected byte at each offset of the download.
    std::function<char(uint64_t offset)> expectedByte;
    int downloads = 3;
    std::string probeTarget;        // e.g. "/gx/demo/zxbbh"
    std::string probeBody;          // the probe's right answer
    double timeLimitSeconds = 120;  // everything stops after this
};

ProbeFigures runDownloadsWithProbe(const ProbePlan& plan);

}  // namespace velmora
