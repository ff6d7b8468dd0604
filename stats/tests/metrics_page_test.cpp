// The metrics page read back by a real parser of the format: Python's
// prometheus_client from Debian's archive, and promtool where it exists.
// Every sample must come back with its labels byte for byte, also for names
// with quotes, backslashes, line breaks, Chinese (GBK in the table) and
// bytes that are not UTF-8.
#include "stats/metrics_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "test_support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Debian's interpreter, where python3-prometheus-client installs.
constexpr const char* kPython = "/usr/bin/python3";

// Prints one line per sample: the name, each label as key=hex(UTF-8
// value) in key order, the value; and one line per family with its type
// and whether it has help text.
constexpr const char* kParser = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1], encoding='utf-8').read()
for family in text_string_to_metric_families(text):
    print('family', family.name, family.type, 'help' if family.documentation else 'nohelp')
    for s in family.samples:
        labels = ' '.join(k + '=' + s.labels[k].encode('utf-8').hex() for k in sorted(s.labels))
        print('sample', s.name, labels, repr(float(s.value)))
)";

struct CommandRun {
    int status = -1;
    std::string out;
};

// Prefixes `timeout 60` so a hung command ends instead of stalling the test, and merges stderr
// into stdout (2>&1) so a failing parser's messages reach the assertion output.
CommandRun run(const std::string& command) {
    CommandRun r;
    FILE* pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
    // If popen fails, the status stays -1. Callers then see a nonzero status and fail or skip.
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = ::pclose(pipe);
    // A command ended by a signal reports -1 rather than an exit code.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Gives two lowercase digits per byte, high half first, matching Python's bytes.hex(). For
// example, "\xe6a" gives "e661", and an empty view gives "".
std::string hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds the exact line the Python script prints for one sample. Labels must be passed in sorted
// key order, because the script sorts them.
std::string sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
                   double value) {
    std::string line = "sample " + name + " ";
    // With no labels, the result has two blanks between name and value, as the script's join of an
    // empty list does: "sample velmora_free_slots  958.0".
    for (size_t i = 0; i < labels.size(); ++i) line += (i ? " " : "") + labels[i].first + "=" + hex(labels[i].second);
    char v[64];
    // %.1f matches Python's repr(float) for whole counts below 1e16, where repr switches to
    // exponent form. For example, 42 gives "42.0" and 1200000000 gives "1200000000.0".
    std::snprintf(v, sizeof v, "%.1f", value);
    return line + " " + v;
}

// Splits on '\n' into a set. Duplicate lines collapse, and a final newline adds no empty entry.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.insert(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

class MetricsPage : public ::testing::Test {
protected:
    void SetUp() override {
        ProjectCounts demo;
        demo.queries = {120, 100, 30, 25};
        demo.gxwjBytes = 51200000;
        demo.unknownKey = 3;
        totals.projects["demo"] = demo;
        totals.projects["\xb2\xe2\xca\xd4"].queries = {1, 2, 3, 4};  // GBK 测试
        totals.projects["a\"b\\c\nd"].queries = {5, 0, 0, 0};
        // Two GBK names that GBK-to-UTF-8 turns into the same text ("?" for
        // the undecodable byte) are one series.
        totals.projects["x\x81"].queries = {1, 0, 0, 0};
        // The expected side below lists these as one project "x?" with 1 + 2 = 3 queries.
        totals.projects["x\xff"].queries = {2, 0, 0, 0};
        totals.files["app.zip"] = FileCounts{40, 12, 5, 1200000000, 38};
        totals.files["\xe6\xb5\x8b\xe8\xaf\x95/setup.exe"] = FileCounts{1, 0, 0, 10, 1};  // UTF-8 测试/
        // The 0xFF in a file name is expected back as U+FFFD (ef bf bd), while project names get
        // "?". The two kinds of names are expected to be converted differently.
        totals.files["bad\xff.bin"] = FileCounts{0, 1, 0, 5, 0};
        totals.unknownProjects = 17;
        // The test expects, in order: connections 42, free slots 958, uptime 3600 and table
        // reloads 7.
        gauges = ServerGauges{42, 958, 3600, 7};
    }
    // Parses the page with Python's parser; its output lines.
    std::set<std::string> parsed(const std::string& page) {
        const fs::path pageFile = tmp.path() / "metrics.txt";
        const fs::path script = tmp.path() / "parse.py";
        // Binary mode keeps the page's bytes unchanged. Because the script opens the file as
        // UTF-8, any non-UTF-8 byte in the page makes the parser exit nonzero.
        std::ofstream(pageFile, std::ios::binary) << page;
        std::ofstream(script) << kParser;
        const CommandRun r = run(std::string(kPython) + " " + script.string() + " " + pageFile.string());
        // EXPECT rather than ASSERT, so the parsed lines are still returned and the comparison
        // that follows also reports what came back.
        EXPECT_EQ(r.status, 0) << r.out << "\n(the parser comes with python3-prometheus-client: scripts/setup.sh)";
        return lines(r.out);
    }

    DayCounts totals;
    ServerGauges gauges;
    TempDir tmp;
};

TEST_F(MetricsPage, EverySampleComesBackFromPrometheusClientsParser) {
    const std::set<std::string> got = parsed(renderMetricsPage(totals, gauges));
    // Families are named without the _total suffix that their counter samples carry.
    std::set<std::string> want = {
        "family velmora_update_queries counter help",
        "family velmora_update_file_bytes counter help",
        "family velmora_update_unknown_key_queries counter help",
        "family velmora_update_unknown_project_queries counter help",
        "family velmora_public_file_answers counter help",
        "family velmora_public_file_bytes counter help",
        "family velmora_public_file_downloads_finished counter help",
        "family velmora_connections gauge help",
        "family velmora_free_slots gauge help",
        "family velmora_uptime_seconds gauge help",
        "family velmora_table_reloads counter help",
        sample("velmora_update_unknown_project_queries_total", {}, 17),
        sample("velmora_connections", {}, 42),
        sample("velmora_free_slots", {}, 958),
        sample("velmora_uptime_seconds", {}, 3600),
        sample("velmora_table_reloads_total", {}, 7),
    };
    struct P {
        std::string utf8;
        std::array<uint64_t, 4> q;
        uint64_t bytes, unknownKey;
    };
    // Projects without file bytes or unknown keys are still expected to have those series, with
    // value 0.
    const P projects[] = {{"demo", {120, 100, 30, 25}, 51200000, 3},
                          {"\xe6\xb5\x8b\xe8\xaf\x95", {1, 2, 3, 4}, 0, 0},
                          {"a\"b\\c\nd", {5, 0, 0, 0}, 0, 0},
                          {"x?", {3, 0, 0, 0}, 0, 0}};
    // Key label values in the same order as the indices of the queries array.
    const char* keys[] = {"sfgx", "zxbbh", "gxdz", "gxwj"};
    for (const P& p : projects) {
        for (int k = 0; k < 4; ++k) {
            want.insert(sample("velmora_update_queries_total", {{"key", keys[k]}, {"project", p.utf8}},
                               static_cast<double>(p.q[k])));
        }
        want.insert(sample("velmora_update_file_bytes_total", {{"project", p.utf8}}, static_cast<double>(p.bytes)));
        want.insert(sample("velmora_update_unknown_key_queries_total", {{"project", p.utf8}},
                           static_cast<double>(p.unknownKey)));
    }
    struct F {
        std::string utf8;
        FileCounts c;
    };
    // The same FileCounts values feed both totals and these expectations, so 200, 206 and 304 map
    // to whole, ranges and notModified.
    const F files[] = {{"app.zip", {40, 12, 5, 1200000000, 38}},
                       {"\xe6\xb5\x8b\xe8\xaf\x95/setup.exe", {1, 0, 0, 10, 1}},
                       {"bad\xef\xbf\xbd.bin", {0, 1, 0, 5, 0}}};
    for (const F& f : files) {
        want.insert(sample("velmora_public_file_answers_total", {{"file", f.utf8}, {"status", "200"}},
                           static_cast<double>(f.c.whole)));
        want.insert(sample("velmora_public_file_answers_total", {{"file", f.utf8}, {"status", "206"}},
                           static_cast<double>(f.c.ranges)));
        want.insert(sample("velmora_public_file_answers_total", {{"file", f.utf8}, {"status", "304"}},
                           static_cast<double>(f.c.notModified)));
        want.insert(sample("velmora_public_file_bytes_total", {{"file", f.utf8}}, static_cast<double>(f.c.bytes)));
        want.insert(sample("velmora_public_file_downloads_finished_total", {{"file", f.utf8}},
                           static_cast<double>(f.c.finished)));
    }
    // Checking both directions fails on lines the page lacks and on lines it should not have.
    for (const std::string& line : want) EXPECT_TRUE(got.count(line)) << "missing: " << line;
    for (const std::string& line : got) EXPECT_TRUE(want.count(line)) << "unexpected: " << line;
}

// An all-zero server must still produce every family and zero-valued unlabeled samples.
TEST_F(MetricsPage, AServerWithNothingCountedYetIsAPageToo) {
    const std::set<std::string> got = parsed(renderMetricsPage(DayCounts{}, ServerGauges{}));
    EXPECT_TRUE(got.count(sample("velmora_update_unknown_project_queries_total", {}, 0)));
    EXPECT_TRUE(got.count(sample("velmora_free_slots", {}, 0)));
    EXPECT_TRUE(got.count("family velmora_update_queries counter help"));
}

TEST_F(MetricsPage, PromtoolChecksItWhereItExists) {
    // `command -v` runs in popen's shell and exits nonzero when promtool is not on the PATH.
    if (run("command -v promtool").status != 0) GTEST_SKIP() << "no promtool on this machine";
    const fs::path pageFile = tmp.path() / "metrics.txt";
    std::ofstream(pageFile, std::ios::binary) << renderMetricsPage(totals, gauges);
    // promtool reads the page from standard input. The test passes if its exit status is 0, and
    // its merged output is shown otherwise.
    const CommandRun r = run("promtool check metrics < " + pageFile.string());
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace velmora
