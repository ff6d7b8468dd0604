/*
 * Builds the metrics page as one string. The counts of all days are first regrouped by the escaped
 * UTF-8 label text each name will carry, then written family by family, each with its HELP and
 * TYPE lines ahead of its samples, with the server's gauges last. Page only appends and hands the
 * text over with take. metricsLabelValue does the escaping, both for the grouping keys and for the
 * label text itself.
 */
#include "stats/metrics_page.h"

#include <map>

#include "stats/display_text.h"

namespace velmora {
namespace {

// Appends to one string; family must be called before the samples of the same name, so that each
// family's HELP and TYPE lines come ahead of its samples.
class Page {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // labels: already formatted `a="x",b="y"`, or empty.
    void sample(std::string_view name, std::string_view labels, uint64_t value) {
        out_.append(name);
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(std::to_string(value)).append("\n");
    }
    // Signed values without labels, used for gauges that are int64_t.
    void sample(std::string_view name, int64_t value) {
        out_.append(name).append(" ").append(std::to_string(value)).append("\n");
    }
    // Moves the text out; meant to be called once, after the last sample.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::string renderMetricsPage(const DayCounts& totals, const ServerGauges& gauges) {
    // By the label text each series will carry, so that two names that
    // read the same are one series.
    std::map<std::string, ProjectCounts> projects;
    // A name whose escaped label matches one already seen has its counts added to that entry;
    // std::map also puts the series in label order.
    for (const auto& [name, c] : totals.projects) projects[metricsLabelValue(projectNameUtf8(name))].add(c);
    std::map<std::string, FileCounts> files;
    for (const auto& [name, c] : totals.files) files[metricsLabelValue(fileNameUtf8(name))].add(c);

    Page p;
    p.family("velmora_update_queries_total", "counter", "Update queries answered, by project and key.");
    // Each project gets all four key samples, zeros included: two projects give eight lines, in
    // the order of kQueryKeys.
    for (const auto& [project, c] : projects) {
        for (QueryKey k : kQueryKeys) {
            p.sample("velmora_update_queries_total",
                     "project=\"" + project + "\",key=\"" + std::string(queryKeyName(k)) + "\"", c[k]);
        }
    }
    p.family("velmora_update_file_bytes_total", "counter",
             "Body bytes of the answers to gxwj queries (the update file), by project.");
    for (const auto& [project, c] : projects) {
        p.sample("velmora_update_file_bytes_total", "project=\"" + project + "\"", c.gxwjBytes);
    }
    p.family("velmora_update_unknown_key_queries_total", "counter",
             "Queries for a project of the table with a key other than sfgx, zxbbh, gxdz and gxwj, by project.");
    for (const auto& [project, c] : projects) {
        p.sample("velmora_update_unknown_key_queries_total", "project=\"" + project + "\"", c.unknownKey);
    }
    p.family("velmora_update_unknown_project_queries_total", "counter",
             "Update queries naming no project of the table.");
    // Empty labels: a bare "velmora_update_unknown_project_queries_total N" line.
    p.sample("velmora_update_unknown_project_queries_total", "", totals.unknownProjects);

    p.family("velmora_public_file_answers_total", "counter",
             "Answers for files of the public folder, by file and status (200 whole file, 206 range, "
             "304 not modified).");
    for (const auto& [file, c] : files) {
        // A shared prefix; each sample appends its status, giving file="a",status="200".
        const std::string f = "file=\"" + file + "\",status=";
        p.sample("velmora_public_file_answers_total", f + "\"200\"", c.whole);
        p.sample("velmora_public_file_answers_total", f + "\"206\"", c.ranges);
        p.sample("velmora_public_file_answers_total", f + "\"304\"", c.notModified);
    }
    p.family("velmora_public_file_bytes_total", "counter", "Body bytes sent of files of the public folder, by file.");
    for (const auto& [file, c] : files) p.sample("velmora_public_file_bytes_total", "file=\"" + file + "\"", c.bytes);
    p.family("velmora_public_file_downloads_finished_total", "counter",
             "Downloads of files of the public folder that reached the file's last byte, by file.");
    for (const auto& [file, c] : files) {
        p.sample("velmora_public_file_downloads_finished_total", "file=\"" + file + "\"", c.finished);
    }

    p.family("velmora_connections", "gauge", "Open client connections.");
    // int64_t gauges take the overload without labels.
    p.sample("velmora_connections", gauges.connections);
    p.family("velmora_free_slots", "gauge", "Connection slots free for new clients.");
    p.sample("velmora_free_slots", gauges.freeSlots);
    p.family("velmora_uptime_seconds", "gauge", "Seconds since the server was started.");
    p.sample("velmora_uptime_seconds", gauges.uptimeSeconds);
    p.family("velmora_table_reloads_total", "counter", "Reloads of the project table since the program started.");
    // tableReloads is uint64_t, so it goes through the labelled overload with empty labels.
    p.sample("velmora_table_reloads_total", "", gauges.tableReloads);
    return p.take();
}

// Only backslash, quote and line feed grow the output: a"b becomes a\"b. Tabs, carriage returns
// and bytes that are not UTF-8 pass through unchanged.
std::string metricsLabelValue(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    for (char c : utf8) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace velmora
