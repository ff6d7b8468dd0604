/*
 * Turns a StatsHistory into reports for people and programs. buildStatsReport takes the chosen
 * project names and gathers, for each, today's counts, all-time counts and a per-day series;
 * optionally it adds every file named in the total. The result is a StatsReport, which
 * writeStatsJson and writeStatsTable print as JSON or as aligned text tables. Both writers build
 * text in a string buffer and hand it to the sink piece by piece. The buffer must therefore be
 * flushed before a table renders straight to the sink, or the lines come out of order. The render
 * functions collect the same output into one string.
 */
#include "stats/stats_report.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "stats/display_text.h"

namespace velmora {
namespace {

// The name is converted to Text for the lookup. A missing project gives nullptr, which callers
// treat as all-zero counts.
const ProjectCounts* findProject(const DayCounts& d, std::string_view name) {
    const auto it = d.projects.find(Text(name));
    return it == d.projects.end() ? nullptr : &it->second;
}

// A day with no entry comes back as empty counts, so today's columns show zeros rather than
// failing.
DayCounts countsOfDay(const StatsHistory& h, DayNumber day) {
    const auto it = h.days.find(day);
    return it == h.days.end() ? DayCounts{} : it->second;
}

// --- JSON ---

std::string field(std::string_view key, uint64_t value) {
    // Gives one JSON member such as "checks": 12. The key is quoted and escaped by jsonString.
    return jsonString(key) + ": " + std::to_string(value);
}

std::string projectCountsJson(const ProjectCounts& c) {
    std::string out = "{";
    // One member per query key, in kQueryKeys order, each followed by ", ". The object always ends
    // with gxwjBytes and unknownKey.
    for (QueryKey k : kQueryKeys) out += field(queryKeyName(k), c[k]) + ", ";
    out += field("gxwjBytes", c.gxwjBytes) + ", " + field("unknownKey", c.unknownKey) + "}";
    return out;
}

std::string fileCountsJson(const FileCounts& c) {
    return "{" + field("200", c.whole) + ", " + field("206", c.ranges) + ", " + field("304", c.notModified) + ", " +
           field("bytes", c.bytes) + ", " + field("finished", c.finished) + "}";
}

// --- table ---

// Rows of cells; the first column is left-aligned, the others right-aligned.
class Table {
public:
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    // Line by line to `sink`, so that no copy of the whole table is made.
    void render(std::ostream& sink) const {
        // Each column takes the widest display width of any row that has that column. Rows may
        // differ in length, so the vector grows to the longest row.
        std::vector<size_t> widths;
        for (const auto& r : rows_) {
            widths.resize(std::max(widths.size(), r.size()));
            for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], displayWidth(r[i]));
        }
        for (const auto& r : rows_) {
            std::string line;
            for (size_t i = 0; i < r.size(); ++i) {
                // widths[i] is at least this cell's width, so the pad never underflows. With
                // widths {6, 4}, the cell "ab" in column 0 gets 4 spaces after it, and "7" in
                // column 1 gets 3 spaces before it.
                const std::string pad(widths[i] - displayWidth(r[i]), ' ');
                if (i > 0) line += "  ";
                line += i == 0 ? r[i] + pad : pad + r[i];
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // Trailing spaces were trimmed above, so an empty last cell or a padded first column
            // leaves no blanks at the line end.
            sink << line << '\n';
        }
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

// Cells run name, period, one count per query key, then unknownKey, then gxwjBytes.
std::vector<std::string> projectRow(const std::string& name, const char* period, const ProjectCounts& c) {
    std::vector<std::string> r = {name, period};
    for (QueryKey k : kQueryKeys) r.push_back(std::to_string(c[k]));
    r.push_back(std::to_string(c.unknownKey));
    r.push_back(std::to_string(c.gxwjBytes));
    return r;
}

std::vector<std::string> fileRow(const std::string& name, const char* period, const FileCounts& c) {
    return {name,
            period,
            std::to_string(c.whole),
            std::to_string(c.ranges),
            std::to_string(c.notModified),
            std::to_string(c.bytes),
            std::to_string(c.finished)};
}

}  // namespace

// A check is an answered sfgx query and a download an answered gxwj query. The daily series and
// the table's "checks / downloads" column both use these two.
uint64_t checksOf(const ProjectCounts& c) { return c[QueryKey::Sfgx]; }
uint64_t downloadsOf(const ProjectCounts& c) { return c[QueryKey::Gxwj]; }

// Every requested name gets an entry, even one never counted; its today and total stay zero.
// Output order is the order of `names`.
std::vector<ProjectSummary> summarize(const StatsHistory& history, DayNumber today, const std::vector<Text>& names) {
    const DayCounts todays = countsOfDay(history, today);
    std::vector<ProjectSummary> out;
    out.reserve(names.size());
    for (const Text& name : names) {
        ProjectSummary s;
        s.name = name;
        if (const ProjectCounts* c = findProject(todays, name)) s.today = *c;
        if (const ProjectCounts* c = findProject(history.total, name)) s.total = *c;
        out.push_back(std::move(s));
    }
    return out;
}

// Names come from the total, which outlives pruned days, in the map's sorted order.
std::vector<Text> countedProjects(const StatsHistory& history) {
    std::vector<Text> names;
    for (const auto& [name, counts] : history.total.projects) names.push_back(name);
    return names;
}

std::vector<DayPoint> dailySeries(const StatsHistory& history, std::string_view project, DayNumber today, int days) {
    // Clamped to 1..kKeptDays, since older days may already be pruned. With today = 200 and days =
    // 3, the loop yields days 198, 199 and 200, oldest first. A day without an entry, or without
    // this project, gives a zero point.
    days = std::clamp(days, 1, kKeptDays);
    std::vector<DayPoint> out;
    out.reserve(static_cast<size_t>(days));
    for (DayNumber d = today - days + 1; d <= today; ++d) {
        DayPoint p;
        p.day = d;
        const auto it = history.days.find(d);
        if (it != history.days.end()) {
            if (const ProjectCounts* c = findProject(it->second, project)) {
                p.checks = checksOf(*c);
                p.downloads = downloadsOf(*c);
            }
        }
        out.push_back(p);
    }
    return out;
}

StatsReport buildStatsReport(const StatsHistory& history, DayNumber today, int days, const std::vector<Text>& names,
                             bool withFiles) {
    StatsReport r;
    r.today = today;
    // The same clamp as dailySeries, so every project's daily vector holds exactly r.days points.
    // writeStatsTable indexes daily[d] up to r.days on that basis.
    r.days = std::clamp(days, 1, kKeptDays);
    for (ProjectSummary& s : summarize(history, today, names)) {
        ProjectReport p;
        p.daily = dailySeries(history, s.name, today, r.days);
        p.summary = std::move(s);
        r.projects.push_back(std::move(p));
    }
    const DayCounts todays = countsOfDay(history, today);
    r.unknownProjectsToday = todays.unknownProjects;
    r.unknownProjectsTotal = history.total.unknownProjects;
    r.withFiles = withFiles;
    if (withFiles) {
        // Files are listed from the total, so a file asked for only on earlier days still appears,
        // with zero counts for today.
        for (const auto& [name, total] : history.total.files) {
            FileReport f;
            f.name = name;
            f.total = total;
            const auto it = todays.files.find(name);
            if (it != todays.files.end()) f.today = it->second;
            r.files.push_back(std::move(f));
        }
    }
    return r;
}

void writeStatsJson(std::ostream& sink, const StatsReport& r) {
    // Each project and file goes out as it is written.
    std::string out = "{\n";
    out += " \"date\": " + jsonString(dayText(r.today)) + ",\n";
    out += " \"days\": " + std::to_string(r.days) + ",\n";
    out += " \"projects\": [";
    for (size_t i = 0; i < r.projects.size(); ++i) {
        const ProjectReport& p = r.projects[i];
        // The first element opens on a new line; each later one is preceded by a comma.
        out += i ? ",\n  " : "\n  ";
        out += "{\"name\": " + jsonString(projectNameUtf8(p.summary.name));
        out += ", \"today\": " + projectCountsJson(p.summary.today);
        out += ", \"total\": " + projectCountsJson(p.summary.total);
        out += ", \"daily\": [";
        for (size_t d = 0; d < p.daily.size(); ++d) {
            out += d ? ", " : "";
            out += "{\"date\": " + jsonString(dayText(p.daily[d].day)) + ", " + field("checks", p.daily[d].checks) +
                   ", " + field("downloads", p.daily[d].downloads) + "}";
        }
        out += "]}";
        // Each finished project object goes to the sink, and the buffer is cleared so it never
        // holds more than one project.
        sink << out;
        out.clear();
    }
    // With no projects the array closes at once as "[]". Otherwise it closes on its own line.
    out += r.projects.empty() ? "],\n" : "\n ],\n";
    out += " \"unknownProjects\": {" + field("today", r.unknownProjectsToday) + ", " +
           field("total", r.unknownProjectsTotal) + "}";
    if (r.withFiles) {
        out += ",\n \"files\": [";
        for (size_t i = 0; i < r.files.size(); ++i) {
            const FileReport& f = r.files[i];
            out += i ? ",\n  " : "\n  ";
            out += "{\"name\": " + jsonString(fileNameUtf8(f.name)) + ", \"today\": " + fileCountsJson(f.today) +
                   ", \"total\": " + fileCountsJson(f.total) + "}";
            sink << out;
            out.clear();
        }
        // The "files" member appears only when withFiles is set; an empty list is written as "[]".
        out += r.files.empty() ? "]" : "\n ]";
    }
    out += "\n}\n";
    sink << out;
}

// Renders the same JSON into a string by writing to an ostringstream.
std::string renderStatsJson(const StatsReport& r) {
    std::ostringstream out;
    writeStatsJson(out, r);
    return out.str();
}

void writeStatsTable(std::ostream& sink, const StatsReport& r) {
    // The heading stays in the buffer. With no projects it is sent together with the "(no
    // project)" line at the end.
    std::string out = "Update queries answered on " + dayText(r.today) + " (today) and on all days counted\n\n";
    Table projects;
    projects.row({"project", "", "sfgx", "zxbbh", "gxdz", "gxwj", "other keys", "gxwj bytes"});
    for (const ProjectReport& p : r.projects) {
        const std::string name = terminalText(projectNameUtf8(p.summary.name));
        projects.row(projectRow(name, "today", p.summary.today));
        projects.row(projectRow("", "total", p.summary.total));
    }
    if (r.projects.empty()) {
        out += "(no project)\n";
    } else {
        // The buffer is flushed first because render writes directly to `sink`.
        sink << out;
        out.clear();
        projects.render(sink);
    }
    out += "\nqueries for projects not in the table: " + std::to_string(r.unknownProjectsToday) + " today, " +
           std::to_string(r.unknownProjectsTotal) + " in total\n";
    if (!r.projects.empty()) {
        out += "\nchecks (sfgx) / downloads (gxwj) per day, last " + std::to_string(r.days) +
               (r.days == 1 ? " day" : " days") + ":\n\n";
        Table daily;
        std::vector<std::string> head = {"date"};
        for (const ProjectReport& p : r.projects) head.push_back(terminalText(projectNameUtf8(p.summary.name)));
        daily.row(head);
        // The first project's dates label every row. This works because all projects share the
        // same today and days, and so the same dates.
        for (size_t d = 0; d < static_cast<size_t>(r.days); ++d) {
            std::vector<std::string> row = {dayText(r.projects.front().daily[d].day)};
            for (const ProjectReport& p : r.projects) {
                row.push_back(std::to_string(p.daily[d].checks) + " / " + std::to_string(p.daily[d].downloads));
            }
            daily.row(row);
        }
        sink << out;
        out.clear();
        daily.render(sink);
    }
    if (r.withFiles) {
        out += "\npublic files:\n\n";
        if (r.files.empty()) {
            // With withFiles set but no file in the total, a placeholder line replaces the table.
            out += "(none asked for)\n";
        } else {
            Table files;
            files.row({"file", "", "200", "206", "304", "bytes", "finished"});
            for (const FileReport& f : r.files) {
                files.row(fileRow(terminalText(fileNameUtf8(f.name)), "today", f.today));
                files.row(fileRow("", "total", f.total));
            }
            sink << out;
            out.clear();
            files.render(sink);
        }
    }
    // Sends whatever text follows the last rendered table, or everything if no table was rendered.
    sink << out;
}

std::string renderStatsTable(const StatsReport& r) {
    std::ostringstream out;
    writeStatsTable(out, r);
    return out.str();
}

}  // namespace velmora
