// Project store benchmark: save and open of a table of 1,000 projects whose
// update data totals 200 MiB, in the plain form (data that packs well, and
// noise that is stored unpacked) and enciphered. Prints throughput in MB/s
// (10^6 bytes of table image per second; save includes the fsync) and the
// peak resident memory of each phase against the table's bytes.
//
// Wall time and the phase's own CPU time are both printed, since the machine
// may be shared. Each phase runs in a forked child, so its peak (VmHWM) is its own: save
// children inherit the built table, open children start without one.
// Usage: store_bench [folder]   (default $TMPDIR or /tmp)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "store/mem_database.h"

namespace {

using velmora::Bytes;
using velmora::MemDatabase;

constexpr int kProjects = 1000;
constexpr size_t kUpdateBytes = size_t{200} << 20;
constexpr int kRepeats = 3;

// Reads a "VmXxx:  123 kB" line of /proc/self/status, in bytes.
uint64_t statusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    return 0;
}

// Update data like an executable: stretches of noise, zero padding and
// repeated filler. With noise = true the whole of it is noise, which the
// packer cannot shrink, so the image is stored unpacked.
Bytes updateData(size_t size, uint64_t seed, bool noise) {
    Bytes out(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    size_t i = 0;
    while (i < size) {
        size_t len = std::min<size_t>(size - i, 512 + next() % 4096);
        uint64_t kind = noise ? 0 : next() % 10;
        if (kind < 6) {
            for (size_t k = 0; k < len; k += 8) {
                uint64_t v = next();
                std::memcpy(out.data() + i + k, &v, std::min<size_t>(8, len - k));
            }
        } else if (kind < 9) {
            // zero padding: already zero
        } else {
            std::memset(out.data() + i, static_cast<int>(next() & 0xFF), len);
        }
        i += len;
    }
    return out;
}

std::vector<velmora::FieldDescriptor> projectFields() {
    return {{"ID", 3},
            {"\xCF\xEE\xC4\xBF\xC3\xFB\xB3\xC6", 10},
            {"\xCA\xC7\xB7\xF1\xB8\xFC\xD0\xC2", 11},
            {"\xD7\xEE\xD0\xC2\xB0\xE6\xB1\xBE\xBA\xC5", 11},
            {"\xB8\xFC\xD0\xC2\xB5\xD8\xD6\xB7", 11},
            {"\xCA\xFD\xBE\xDD", 11}};
}

size_t dataSize(int i) {
    const size_t each = kUpdateBytes / kProjects;
    return i == kProjects ? kUpdateBytes - each * (kProjects - 1) : each;
}

// Project i's record; without its update data when withData is false.
std::vector<Bytes> projectRecord(int i, bool noise, bool withData) {
    return {std::to_string(i),
            "project-" + std::to_string(i),
            "1",
            "1.0." + std::to_string(i),
            "http://updates.example.test/project-" + std::to_string(i) + ".exe",
            withData ? updateData(dataSize(i), static_cast<uint64_t>(i), noise) : Bytes()};
}

// The bytes the table's cells hold, computed without building it.
uint64_t tableBytes() {
    uint64_t bytes = kUpdateBytes;
    for (const auto& f : projectFields()) bytes += f.name.size() + 4;
    for (int i = 1; i <= kProjects; ++i)
        for (const Bytes& v : projectRecord(i, false, false)) bytes += v.size();
    return bytes;
}

void buildTable(MemDatabase& db, bool noise) {
    db.create(projectFields());
    for (int i = 1; i <= kProjects; ++i) db.addRecord(projectRecord(i, noise, true));
}

double cpuSeconds() {
    rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct PhaseResult {
    double seconds = 0;
    double cpu = 0;
    uint64_t rssBefore = 0;
    uint64_t peak = 0;
    bool ok = false;
};

// Runs `phase` in a forked child and reads back its time and memory.
template <class Phase>
PhaseResult inChild(Phase phase) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        PhaseResult r;
        r.rssBefore = statusBytes("VmRSS");
        const double cpu0 = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        r.ok = phase();
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.cpu = cpuSeconds() - cpu0;
        r.peak = statusBytes("VmHWM");
        if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
        _exit(0);
    }
    ::close(fds[1]);
    PhaseResult r;
    if (::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return r;
}

// Best of kRepeats for time; the peak is the highest seen.
template <class Phase>
PhaseResult repeated(Phase phase) {
    PhaseResult best;
    for (int i = 0; i < kRepeats; ++i) {
        PhaseResult r = inChild(phase);
        if (!r.ok) return r;
        if (i == 0 || r.seconds < best.seconds) {
            uint64_t peak = std::max(best.peak, r.peak);
            best = r;
            best.peak = peak;
        } else {
            best.peak = std::max(best.peak, r.peak);
        }
    }
    return best;
}

void report(const char* name, const PhaseResult& r, uint64_t tableBytes, uint64_t fileBytes) {
    if (!r.ok) {
        std::printf("%-28s FAILED\n", name);
        return;
    }
    const double mb = static_cast<double>(tableBytes) / 1e6;
    std::printf("%-18s %6.3f s %7.1f MB/s (cpu %6.3f s)  file %6.1f MB  peak RSS %6.1f MB = %.2f x table (%.1f MB at start)\n",
                name, r.seconds, mb / r.seconds, r.cpu, static_cast<double>(fileBytes) / 1e6,
                static_cast<double>(r.peak) / 1e6, static_cast<double>(r.peak) / static_cast<double>(tableBytes),
                static_cast<double>(r.rssBefore) / 1e6);
}

uint64_t fileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<uint64_t>(in.tellg()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 1 ? argv[1] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    const std::string path = folder + "/store-bench-" + std::to_string(::getpid()) + ".db";
    const uint64_t table = tableBytes();
    std::printf("store_bench: %d projects, %zu MiB of update data (%.1f MB in cells), best of %d, files in %s\n",
                kProjects, kUpdateBytes >> 20, static_cast<double>(table) / 1e6, kRepeats, folder.c_str());

    for (bool noise : {false, true}) {
        std::printf("-- update data: %s\n", noise ? "noise (stored unpacked)" : "executable-like (packed)");
        const char* password = "benchmark";
        // The table is built in a child of its own, which forks the save
        // phases; the open phases are forked from this small process.
        std::fflush(stdout);
        pid_t writer = ::fork();
        if (writer == 0) {
            MemDatabase db;
            buildTable(db, noise);
            PhaseResult plain = repeated([&] { return db.save(path, ""); });
            report("save plain", plain, table, fileSize(path));
            if (!noise) {
                PhaseResult ciphered = repeated([&] { return db.save(path + ".enc", password); });
                report("save enciphered", ciphered, table, fileSize(path + ".enc"));
            }
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        ::waitpid(writer, &status, 0);

        PhaseResult openPlain = repeated([&] {
            MemDatabase db;
            return db.open(path, "") && db.recordCount() == kProjects;
        });
        report("open plain", openPlain, table, fileSize(path));
        if (!noise) {
            PhaseResult openCiphered = repeated([&] {
                MemDatabase db;
                return db.open(path + ".enc", password) && db.recordCount() == kProjects;
            });
            report("open enciphered", openCiphered, table, fileSize(path + ".enc"));
        }
        std::remove(path.c_str());
        std::remove((path + ".enc").c_str());
    }
    return 0;
}
