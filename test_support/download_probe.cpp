/*
 * Measures how a server serves small requests while it streams large ones. runDownloadsWithProbe
 * starts one thread per download. Each thread connects, reads the header to find Content-Length,
 * and checks every body byte against plan.expectedByte without storing it. Meanwhile the calling
 * thread sends probe requests one after another on one connection, timing each one and
 * reconnecting after a bad reply. The shared deadline and an atomic count of running downloads end
 * the probe loop. The sorted probe times then give the percentiles that summary formats.
 */
#include "test_support/download_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/unique_fd.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns an invalid descriptor on any failure, and the caller treats that as a download of zero
// bytes.
UniqueFd connectTo(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
}

// One download: the head, then the body streamed through and checked byte
// by byte, never kept.
DownloadRun download(const ProbePlan& plan, Clock::time_point deadline) {
    DownloadRun run;
    const auto start = Clock::now();
    UniqueFd fd = connectTo(plan.port);
    const std::string request = "GET " + plan.downloadTarget + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!fd.valid() || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return run;
    }
    std::string head;
    // One 1 MiB buffer per download on the heap, so each thread's stack stays small.
    auto buf = std::make_unique<char[]>(1 << 20);
    uint64_t declared = 0;
    bool inBody = false;
    bool same = true;
    uint64_t offset = 0;
    while (Clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        // The one-second poll timeout lets the loop check the deadline again even while the server
        // sends nothing.
        if (::poll(&p, 1, 1000) != 1) continue;
        const ssize_t n = ::recv(fd.get(), buf.get(), 1 << 20, 0);
        if (n <= 0) break;
        const char* data = buf.get();
        size_t size = static_cast<size_t>(n);
        if (!inBody) {
            head.append(data, size);
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const size_t at = head.find("Content-Length: ");
            // The length header must be spelled exactly "Content-Length: " and sit inside the
            // head; otherwise the download stops with whole false.
            if (at == std::string::npos || at > end) break;
            // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
            declared = std::strtoull(head.c_str() + at + 16, nullptr, 10);
            // Bytes read together with the head already belong to the body and are checked
            // starting from offset 0.
            const std::string rest = head.substr(end + 4);
            inBody = true;
            // Once one byte differs, same stays false, and offset still advances so later reads
            // keep counting.
            for (char c : rest) same = same && c == plan.expectedByte(offset++);
            run.bytes += rest.size();
        } else {
            for (size_t i = 0; i < size; ++i) same = same && data[i] == plan.expectedByte(offset++);
            run.bytes += size;
        }
        // Stops as soon as the declared length has arrived, without waiting for the server to
        // close the connection.
        if (inBody && run.bytes >= declared) break;
    }
    // A download counts as whole only if the body started, every byte matched, the server declared
    // exactly the planned length, and exactly that many bytes arrived.
    run.whole = inBody && same && declared == plan.expectedBytes && run.bytes == declared;
    run.seconds = secondsSince(start);
    return run;
}

}  // namespace

ProbeFigures runDownloadsWithProbe(const ProbePlan& plan) {
    ProbeFigures figures;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(plan.timeLimitSeconds));
    // Each thread writes only its own slot, sized beforehand, so the threads need no lock on
    // figures.
    figures.downloads.resize(static_cast<size_t>(plan.downloads));
    std::atomic<int> running{plan.downloads};
    std::vector<std::thread> threads;
    for (int i = 0; i < plan.downloads; ++i) {
        // The threads capture plan, deadline, figures and running by reference; this is valid
        // because every thread is joined before the function returns.
        threads.emplace_back([&, i] {
            figures.downloads[static_cast<size_t>(i)] = download(plan, deadline);
            --running;
        });
    }
    // The probe: one request at a time, on one connection, for as long as a
    // download runs.
    std::vector<double> waits;
    TestClient probe;
    bool connected = probe.connect(plan.port);
    const std::string request = "GET " + plan.probeTarget + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // The count cap of 1000000 bounds the waits vector even when each probe answers at once.
    while (running.load() > 0 && Clock::now() < deadline && waits.size() < 1000000) {
        // A failed connect counts as a failure and is retried on the next pass, without a request
        // or a timing.
        if (!connected) {
            ++figures.probeFailures;
            connected = probe.connect(plan.port);
            continue;
        }
        const auto start = Clock::now();
        std::optional<HttpReply> reply;
        if (probe.send(request)) reply = probe.readReply(10000);
        // Every attempt is timed, failed ones included, so probes below counts all timed attempts.
        waits.push_back(secondsSince(start) * 1000);
        if (!reply || reply->body != plan.probeBody) {
            ++figures.probeFailures;
            connected = probe.connect(plan.port);
        }
    }
    for (std::thread& t : threads) t.join();
    figures.probes = waits.size();
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        // The index is floor(q · count) capped at the last one: with 200 times, p50 picks index
        // 100 and p99 picks index 198.
        auto at = [&](double q) { return waits[std::min(waits.size() - 1, static_cast<size_t>(q * waits.size()))]; };
        figures.p50Ms = at(0.50);
        figures.p99Ms = at(0.99);
        figures.maxMs = waits.back();
        // In the sorted times, lower_bound finds the first one of 250 ms or more, and everything
        // from there to the end is counted.
        figures.atLeast250Ms = static_cast<size_t>(waits.end() - std::lower_bound(waits.begin(), waits.end(), 250.0));
    }
    return figures;
}

std::string ProbeFigures::summary() const {
    std::string out;
    char line[256];
    for (size_t i = 0; i < downloads.size(); ++i) {
        // Each line is formatted into a 256-byte buffer, and snprintf cuts off anything longer.
        std::snprintf(line, sizeof line, "download %zu: %llu bytes in %.2f s (%s)\n", i + 1,
                      static_cast<unsigned long long>(downloads[i].bytes), downloads[i].seconds,
                      downloads[i].whole ? "whole" : "NOT WHOLE");
        out += line;
    }
    std::snprintf(line, sizeof line,
                  "probe: %zu queries meanwhile, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu at 250 ms or more, %zu failed\n",
                  probes, p50Ms, p99Ms, maxMs, atLeast250Ms, probeFailures);
    out += line;
    return out;
}

}  // namespace velmora
