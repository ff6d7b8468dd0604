/*
 * Counts checks and downloads per (project, release) in memory, seeded from rows read from a
 * counts file beside the database, and writes them back in a line format ended by "end". load()
 * fills loaded_. counterFor creates a counter on first use, starting it from the loaded row if
 * there is one. keepOnly sets which releases snapshot reports. mergeReleaseCounts adds newly
 * counted rows to the file's rows and drops releases that are no longer kept. Every member reads
 * or changes the maps under mutex_. The counters themselves are atomics, updated through the
 * pointer that counterFor returns.
 */
#include "service/release_counts.h"

#include <algorithm>
#include <charconv>

#include "platform/text_codec.h"
#include "projects/release_files.h"
#include "stats/metrics_page.h"

namespace velmora {
namespace {

std::string hexOf(std::string_view bytes) {
    // An empty name becomes "-", and bytesOfHex maps it back. Hex keeps names with blanks or any
    // bytes to one token on the line.
    if (bytes.empty()) return "-";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
    }
    return out;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
    // Only lowercase digits are accepted, the ones hexOf writes.
    if (hex == "-") return std::string();
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::optional<uint64_t> numberOf(std::string_view text) {
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars rejects signs and values past uint64_t. The end check rejects trailing text, so
    // "12x" fails.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

ReleaseCounter* ReleaseCounts::counterFor(const Text& project, uint64_t release) {
    std::lock_guard<std::mutex> hold(mutex_);
    const ReleaseKey key{project, release};
    // operator[] inserts a null slot on the first call for a key. Shown code never erases from
    // counters_, so the returned pointer stays usable.
    std::unique_ptr<ReleaseCounter>& counter = counters_[key];
    if (!counter) {
        counter = std::make_unique<ReleaseCounter>();
        // Loaded counts seed a counter only when it is created; a later load() leaves existing
        // counters alone.
        if (auto it = loaded_.find(key); it != loaded_.end()) {
            counter->checks.store(it->second.checks, std::memory_order_relaxed);
            counter->downloads.store(it->second.downloads, std::memory_order_relaxed);
        }
    }
    return counter.get();
}

void ReleaseCounts::keepOnly(std::set<ReleaseKey> releases) {
    std::lock_guard<std::mutex> hold(mutex_);
    kept_ = std::move(releases);
}

std::set<ReleaseKey> ReleaseCounts::keptReleases() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return kept_;
}

std::vector<ReleaseCountRow> ReleaseCounts::snapshot() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<ReleaseCountRow> out;
    // Rows come only for kept releases, in set order. A live counter wins over a loaded row, and a
    // release with neither reports 0 and 0.
    for (const ReleaseKey& key : kept_) {
        ReleaseCountRow row{key.first, key.second, 0, 0};
        if (auto it = counters_.find(key); it != counters_.end()) {
            row.checks = it->second->checks.load(std::memory_order_relaxed);
            row.downloads = it->second->downloads.load(std::memory_order_relaxed);
        } else if (auto l = loaded_.find(key); l != loaded_.end()) {
            row.checks = l->second.checks;
            row.downloads = l->second.downloads;
        }
        out.push_back(std::move(row));
    }
    return out;
}

void ReleaseCounts::load(const std::vector<ReleaseCountRow>& rows) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A later row with the same key replaces an earlier one.
    for (const ReleaseCountRow& row : rows) loaded_[{row.project, row.release}] = row;
}

std::vector<ReleaseCountRow> ReleaseCounts::loadedCounts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<ReleaseCountRow> out;
    for (const auto& [key, row] : loaded_) out.push_back(row);
    return out;
}

std::vector<ReleaseCountRow> mergeReleaseCounts(const std::vector<ReleaseCountRow>& file,
                                                const std::vector<ReleaseCountRow>& added,
                                                const std::set<ReleaseKey>& kept) {
    std::map<Text, uint64_t> newestKept;
    for (const ReleaseKey& key : kept) {
        // operator[] starts each project at 0, so the maximum finds the newest kept release.
        uint64_t& newest = newestKept[key.first];
        newest = std::max(newest, key.second);
    }
    auto keeps = [&](const ReleaseKey& key) {
        if (kept.count(key)) return true;
        // A project without a kept release here was removed (or renamed):
        // its rows would come back under a new project of that name.
        auto it = newestKept.find(key.first);
        // With kept = {("a", 5)}: ("a", 7) is kept as newer, ("a", 3) is dropped, and ("b", 1) is
        // dropped because project b has no kept release.
        return it != newestKept.end() && key.second > it->second;
    };
    std::map<ReleaseKey, ReleaseCountRow> merged;
    // File rows come first, then the added rows. Rows with the same key are summed, and the map
    // leaves the output ordered by key.
    for (const std::vector<ReleaseCountRow>* rows : {&file, &added}) {
        for (const ReleaseCountRow& r : *rows) {
            const ReleaseKey key{r.project, r.release};
            if (!keeps(key)) continue;
            ReleaseCountRow& row = merged.try_emplace(key, ReleaseCountRow{r.project, r.release, 0, 0}).first->second;
            row.checks += r.checks;
            row.downloads += r.downloads;
        }
    }
    std::vector<ReleaseCountRow> out;
    for (auto& [key, row] : merged) out.push_back(std::move(row));
    return out;
}

std::string serializeReleaseCounts(const std::vector<ReleaseCountRow>& rows) {
    std::string out;
    for (const ReleaseCountRow& r : rows) {
        out += hexOf(r.project) + ' ' + std::to_string(r.release) + ' ' + std::to_string(r.checks) + ' ' +
               std::to_string(r.downloads) + '\n';
    }
    // The end line marks a complete file. parseReleaseCounts refuses text that lacks it.
    out += "end\n";
    return out;
}

std::optional<std::vector<ReleaseCountRow>> parseReleaseCounts(std::string_view text) {
    std::vector<ReleaseCountRow> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(start, newline - start);
        start = newline + 1;
        // "end" must be the last line. Anything after it makes the whole text fail.
        if (line == "end") return start == text.size() ? std::optional(out) : std::nullopt;
        std::string_view f[4];
        size_t at = 0;
        for (int i = 0; i < 4; ++i) {
            // The first three fields end at a blank and the fourth runs to the line's end. Two
            // blanks in a row give an empty field, which the parsers refuse. For example, "6162 3
            // 10 2" reads as project "ab", release 3, 10 checks and 2 downloads.
            const size_t blank = i < 3 ? line.find(' ', at) : line.size();
            if (blank == std::string_view::npos) return std::nullopt;
            f[i] = line.substr(at, blank - at);
            at = blank + 1;
        }
        if (f[3].find(' ') != std::string_view::npos) return std::nullopt;
        std::optional<std::string> name = bytesOfHex(f[0]);
        std::optional<uint64_t> release = numberOf(f[1]);
        std::optional<uint64_t> checks = numberOf(f[2]);
        std::optional<uint64_t> downloads = numberOf(f[3]);
        if (!name || !release || !checks || !downloads) return std::nullopt;
        out.push_back({*name, *release, *checks, *downloads});
    }
    // Empty text, or text cut before the end line, gives nullopt rather than a partial list.
    return std::nullopt;  // no end line: cut
}

std::optional<std::vector<ReleaseCountRow>> readReleaseCounts(const std::string& databasePath) {
    std::string why;
    std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath, &why);
    // A folder that cannot be opened and a missing or corrupt file all give nullopt. `why` is
    // discarded.
    if (!files) return std::nullopt;
    std::optional<Bytes> text = files->readCounts();
    if (!text) return std::nullopt;
    return parseReleaseCounts(*text);
}

bool writeReleaseCounts(const std::string& databasePath, const std::vector<ReleaseCountRow>& rows, std::string* why) {
    std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath, why);
    // `why` is filled in by whichever of openBeside or writeCounts fails.
    return files && files->writeCounts(serializeReleaseCounts(rows), why);
}

std::string releaseMetrics(const std::vector<ReleaseCountRow>& rows) {
    std::string out;
    const struct {
        const char* name;
        const char* help;
        bool checks;
    } kinds[] = {{"velmora_release_checks_total", "Checks (sfgx queries) answered from a release.", true},
                 {"velmora_release_downloads_total", "Downloads (gxwj queries) answered from a release.", false}};
    // Each kind writes its HELP and TYPE lines, then one sample per row. The project name is
    // converted from GBK to UTF-8 and escaped for a label, and `checks` picks which count is
    // printed.
    for (const auto& kind : kinds) {
        out += std::string("# HELP ") + kind.name + ' ' + kind.help + '\n';
        out += std::string("# TYPE ") + kind.name + " counter\n";
        for (const ReleaseCountRow& r : rows) {
            out += std::string(kind.name) + "{project=\"" + metricsLabelValue(gbkToUtf8(r.project)) + "\",release=\"" +
                   std::to_string(r.release) + "\"} " + std::to_string(kind.checks ? r.checks : r.downloads) + '\n';
        }
    }
    return out;
}

}  // namespace velmora
