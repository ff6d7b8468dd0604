// The front ends' views: summaries in the table's order, the daily series
// with its gaps and clamps, and the exact JSON and table of the stats
// command.
#include "stats/stats_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "stats/display_text.h"
#include "test_support/temp_dir.h"

namespace velmora {
namespace {

// A project name made of non-UTF-8 GBK bytes, so the reports must convert it before writing; JSON
// and table expect it as UTF-8.
const Text kCeshi = "\xb2\xe2\xca\xd4";  // GBK 测试

// Fills the four query counts in the order sfgx, zxbbh, gxdz, gxwj, as the JSON below shows, and
// leaves every other field zero.
ProjectCounts counts(std::array<uint64_t, 4> q, uint64_t bytes = 0, uint64_t unknownKey = 0) {
    ProjectCounts c;
    c.queries = q;
    c.gxwjBytes = bytes;
    c.unknownKey = unknownKey;
    return c;
}

// 2024-02-28 (day 19781) .. 2024-03-02 (day 19784, today), with a gap on 02-29.
StatsHistory history() {
    StatsHistory h;
    DayCounts d1;
    d1.projects["demo"] = counts({5, 4, 1, 2}, 2000, 1);
    d1.unknownProjects = 3;
    // FileCounts fields in the order of the file columns: 200, 206, 304, bytes, finished.
    d1.files["app.zip"] = FileCounts{2, 1, 0, 3000, 2};
    h.add(19781, d1);
    DayCounts d3;
    d3.projects[kCeshi] = counts({7, 0, 0, 1}, 500);
    h.add(19783, d3);
    DayCounts today;
    today.projects["demo"] = counts({3, 3, 0, 1}, 1000);
    today.projects[kCeshi] = counts({1, 0, 0, 0});
    today.unknownProjects = 1;
    today.files["app.zip"] = FileCounts{0, 0, 4, 0, 0};
    h.add(19784, today);
    // Older than any window asked below, still in the total.
    DayCounts old;
    old.projects["demo"] = counts({100, 0, 0, 0});
    h.add(19700, old);
    return h;
}

TEST(StatsReport, SummariesFollowTheNamesGiven) {
    // Results follow the names asked for, not the history's order; "never" was never counted and
    // gets all-zero today and total.
    const auto s = summarize(history(), 19784, {kCeshi, "demo", "never"});
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, kCeshi);
    EXPECT_EQ(s[0].today, counts({1, 0, 0, 0}));
    // Total adds 19783 and today: sfgx 7+1=8, gxwj 1, bytes 500.
    EXPECT_EQ(s[0].total, counts({8, 0, 0, 1}, 500));
    EXPECT_EQ(s[1].today, counts({3, 3, 0, 1}, 1000));
    // Demo's total spans every day, including the one outside all windows: sfgx 5+3+100=108, zxbbh
    // 4+3=7, gxwj 2+1=3, bytes 2000+1000=3000.
    EXPECT_EQ(s[1].total, counts({108, 7, 1, 3}, 3000, 1));
    EXPECT_EQ(s[2].today, ProjectCounts{});
    EXPECT_EQ(s[2].total, ProjectCounts{});
    // Lists every project counted on any day, here expected with "demo" first, which is byte
    // order.
    EXPECT_EQ(countedProjects(history()), (std::vector<Text>{"demo", kCeshi}));
    // Checks are sfgx and downloads are gxwj, per the daily column headings.
    EXPECT_EQ(checksOf(s[1].total), 108u);
    EXPECT_EQ(downloadsOf(s[1].total), 3u);
}

TEST(StatsReport, DailySeriesFillsGapsAndClamps) {
    const StatsHistory h = history();
    // Four days back from 19784 is 19781..19784; points are {day, checks, downloads}, and 19782
    // (no entry) and 19783 (no demo) both come out as zero.
    EXPECT_EQ(dailySeries(h, "demo", 19784, 4),
              (std::vector<DayPoint>{{19781, 5, 2}, {19782, 0, 0}, {19783, 0, 0}, {19784, 3, 1}}));
    EXPECT_EQ(dailySeries(h, kCeshi, 19784, 2), (std::vector<DayPoint>{{19783, 7, 1}, {19784, 1, 0}}));
    // A window of zero, or a negative one as on the next line, clamps to today alone.
    EXPECT_EQ(dailySeries(h, "demo", 19784, 0), (std::vector<DayPoint>{{19784, 3, 1}}));
    EXPECT_EQ(dailySeries(h, "demo", 19784, -5).size(), 1u);
    // An oversized window clamps to kKeptDays, ending today; 19700 is expected inside it, so the
    // index below is its offset from the first day.
    const auto longest = dailySeries(h, "demo", 19784, 100000);
    ASSERT_EQ(longest.size(), static_cast<size_t>(kKeptDays));
    EXPECT_EQ(longest.front().day, 19784 - kKeptDays + 1);
    EXPECT_EQ(longest[static_cast<size_t>(19700 - longest.front().day)], (DayPoint{19700, 100, 0}));
    // A later day than any counted: zeros.
    EXPECT_EQ(dailySeries(h, "demo", 19800, 1), (std::vector<DayPoint>{{19800, 0, 0}}));
}

TEST(StatsReport, ExactJson) {
    // The last argument decides whether a "files" key appears: true below gives one even when
    // empty, false leaves it out.
    const StatsReport r = buildStatsReport(history(), 19784, 3, {"demo", kCeshi}, true);
    // Day 19784 prints as 2024-03-02; the three-day series runs 02-29..03-02, unknown projects are
    // 1 today and 3+1=4 in total, and the GBK name is written as UTF-8.
    EXPECT_EQ(renderStatsJson(r),
              "{\n"
              " \"date\": \"2024-03-02\",\n"
              " \"days\": 3,\n"
              " \"projects\": [\n"
              "  {\"name\": \"demo\", "
              "\"today\": {\"sfgx\": 3, \"zxbbh\": 3, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 1000, \"unknownKey\": 0}, "
              "\"total\": {\"sfgx\": 108, \"zxbbh\": 7, \"gxdz\": 1, \"gxwj\": 3, \"gxwjBytes\": 3000, \"unknownKey\": 1}, "
              "\"daily\": [{\"date\": \"2024-02-29\", \"checks\": 0, \"downloads\": 0}, "
              "{\"date\": \"2024-03-01\", \"checks\": 0, \"downloads\": 0}, "
              "{\"date\": \"2024-03-02\", \"checks\": 3, \"downloads\": 1}]},\n"
              "  {\"name\": \"\xe6\xb5\x8b\xe8\xaf\x95\", "
              "\"today\": {\"sfgx\": 1, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 0, \"gxwjBytes\": 0, \"unknownKey\": 0}, "
              "\"total\": {\"sfgx\": 8, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 1, \"gxwjBytes\": 500, \"unknownKey\": 0}, "
              "\"daily\": [{\"date\": \"2024-02-29\", \"checks\": 0, \"downloads\": 0}, "
              "{\"date\": \"2024-03-01\", \"checks\": 7, \"downloads\": 1}, "
              "{\"date\": \"2024-03-02\", \"checks\": 1, \"downloads\": 0}]}\n"
              " ],\n"
              " \"unknownProjects\": {\"today\": 1, \"total\": 4},\n"
              " \"files\": [\n"
              "  {\"name\": \"app.zip\", "
              "\"today\": {\"200\": 0, \"206\": 0, \"304\": 4, \"bytes\": 0, \"finished\": 0}, "
              "\"total\": {\"200\": 2, \"206\": 1, \"304\": 4, \"bytes\": 3000, \"finished\": 2}}\n"
              " ]\n"
              "}\n");
    // One project, no files, nothing counted.
    EXPECT_EQ(renderStatsJson(buildStatsReport(StatsHistory{}, 19784, 1, {"x"}, false)),
              "{\n"
              " \"date\": \"2024-03-02\",\n"
              " \"days\": 1,\n"
              " \"projects\": [\n"
              "  {\"name\": \"x\", "
              "\"today\": {\"sfgx\": 0, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 0, \"gxwjBytes\": 0, \"unknownKey\": 0}, "
              "\"total\": {\"sfgx\": 0, \"zxbbh\": 0, \"gxdz\": 0, \"gxwj\": 0, \"gxwjBytes\": 0, \"unknownKey\": 0}, "
              "\"daily\": [{\"date\": \"2024-03-02\", \"checks\": 0, \"downloads\": 0}]}\n"
              " ],\n"
              " \"unknownProjects\": {\"today\": 0, \"total\": 0}\n"
              "}\n");
    // No names still gives a valid document, with empty arrays written on one line.
    EXPECT_EQ(renderStatsJson(buildStatsReport(StatsHistory{}, 19784, 7, {}, true)),
              "{\n"
              " \"date\": \"2024-03-02\",\n"
              " \"days\": 7,\n"
              " \"projects\": [],\n"
              " \"unknownProjects\": {\"today\": 0, \"total\": 0},\n"
              " \"files\": []\n"
              "}\n");
}

TEST(StatsReport, JsonOfAwkwardNamesIsJson) {
    StatsHistory h;
    DayCounts d;
    // The explicit length of 10 keeps all bytes: quote, backslash, newline, tab, 0x01 and a lone
    // trailing 0x81.
    d.projects[std::string("q\"b\\s\n\t\x01x\x81", 10)].queries[0] = 1;  // ends in a GBK lead byte alone
    // File names are taken as UTF-8, so 0xff here is invalid and is expected to become U+FFFD.
    d.files["bad\xff\"name"] = FileCounts{1, 0, 0, 1, 1};
    h.add(19784, d);
    const std::string json = renderStatsJson(buildStatsReport(h, 19784, 2, countedProjects(h), true));
    TempDir tmp;
    const auto file = tmp.path() / "stats.json";
    std::ofstream(file, std::ios::binary) << json;
    // Python's json module reads it and finds the names as they were (GBK
    // decoded, the undecodable bytes replaced).
    const std::string check =
        "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
        "assert d['projects'][0]['name'] == 'q\\\"b\\\\\\\\s\\\\n\\\\t\\\\x01x?', d['projects'][0]['name']; "
        "assert d['files'][0]['name'] == 'bad\\\\ufffd\\\"name', d['files'][0]['name']\" " +
        file.string();
    // Runs python3 on the written file; an assert failure or a missing interpreter gives a nonzero
    // exit status.
    const int status = std::system(check.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << json;
}

// Names that would drive a terminal (ESC, BEL, CSI in C1, an OSC 52
// clipboard write) or forge rows (line breaks) reach neither output raw:
// the table escapes them as the project list does, the JSON escapes every
// control character, C1 included.
TEST(StatsReport, NamesCannotDriveTheTerminalOrForgeRows) {
    struct Case {
        std::string file;          // UTF-8 file name as counted
        std::string inTable;       // how the table writes it
        std::string inJson;        // how the JSON writes it
    };
    // The last case leaves U+2028 raw in the table but escapes it in the JSON.
    const std::vector<Case> cases = {
        {"t\x1b]0;owned\x07.zip", "t\\x1b]0;owned\\x07.zip", "\"t\\u001b]0;owned\\u0007.zip\""},
        {"c\xc2\x9b" "2J.zip", "c\\u009b2J.zip", "\"c\\u009b2J.zip\""},
        {"o\x1b]52;c;aWQ=\x1b\\.zip", "o\\x1b]52;c;aWQ=\\x1b\\\\.zip", "\"o\\u001b]52;c;aWQ=\\u001b\\\\.zip\""},
        {"row\nforged  today 9", "row\\nforged  today 9", "\"row\\u000aforged  today 9\""},
        {"d\x7f\xc2\x85\xe2\x80\xa8.zip", "d\\x7f\\u0085\xe2\x80\xa8.zip", "\"d\\u007f\\u0085\\u2028.zip\""},
    };
    for (const Case& c : cases) {
        StatsHistory h;
        DayCounts d;
        d.files[c.file] = FileCounts{1, 0, 0, 1, 1};
        // The same bytes as a project name (GBK keeps ASCII controls as they are).
        d.projects[c.file.substr(0, c.file.find('\xc2'))].queries[0] = 1;
        h.add(19784, d);
        const StatsReport r = buildStatsReport(h, 19784, 1, countedProjects(h), true);
        const std::string table = renderStatsTable(r);
        const std::string json = renderStatsJson(r);
        // The escaped name must open its own row, right after a line break and before the two
        // spaces and "today".
        EXPECT_NE(table.find("\n" + c.inTable + "  today"), std::string::npos) << table;
        EXPECT_NE(json.find("\"name\": " + c.inJson), std::string::npos) << json;
        for (const std::string& out : {table, json}) {
            for (size_t i = 0; i < out.size(); ++i) {
                const auto b = static_cast<unsigned char>(out[i]);
                // Only newline may appear raw below 0x20, and DEL never.
                EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7F) << "raw control " << int(b) << " in\n" << out;
                // 0xC2 followed by a byte below 0xA0 is a UTF-8 encoded C1 control
                // (U+0080..U+009F).
                if (b == 0xC2 && i + 1 < out.size()) {
                    EXPECT_FALSE(static_cast<unsigned char>(out[i + 1]) < 0xA0) << "raw C1 in\n" << out;
                }
            }
        }
        // Every line of the table is a row of its own: no name adds one.
        const size_t lines = static_cast<size_t>(std::count(table.begin(), table.end(), '\n'));
        // One project and one file give 18 lines: title, blank, header, two project rows, blank,
        // unknown line, blank, series title, blank, date header, one day row, blank, files title,
        // blank, file header and two file rows.
        EXPECT_EQ(lines, 18u) << table;
    }
}

TEST(StatsReport, TableForPeopleWithWideCharacters) {
    const StatsReport r = buildStatsReport(history(), 19784, 3, {"demo", kCeshi}, true);
    // Names are padded by display width, so the two-character wide name takes four columns like
    // "demo" and the "today" columns line up.
    EXPECT_EQ(renderStatsTable(r),
              "Update queries answered on 2024-03-02 (today) and on all days counted\n"
              "\n"
              "project         sfgx  zxbbh  gxdz  gxwj  other keys  gxwj bytes\n"
              "demo     today     3      3     0     1           0        1000\n"
              "         total   108      7     1     3           1        3000\n"
              "测试     today     1      0     0     0           0           0\n"
              "         total     8      0     0     1           0         500\n"
              "\n"
              "queries for projects not in the table: 1 today, 4 in total\n"
              "\n"
              "checks (sfgx) / downloads (gxwj) per day, last 3 days:\n"
              "\n"
              "date         demo   测试\n"
              "2024-02-29  0 / 0  0 / 0\n"
              "2024-03-01  0 / 0  7 / 1\n"
              "2024-03-02  3 / 1  1 / 0\n"
              "\n"
              "public files:\n"
              "\n"
              "file            200  206  304  bytes  finished\n"
              "app.zip  today    0    0    4      0         0\n"
              "         total    2    1    4   3000         2\n");
    // Each wide character counts as two columns.
    EXPECT_EQ(displayWidth("测试"), 4u);
    EXPECT_EQ(displayWidth("e\xcc\x81"), 1u);  // e and a combining acute
}

}  // namespace
}  // namespace velmora
