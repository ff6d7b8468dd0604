#pragma once
// The metrics page in the Prometheus text format (version 0.0.4): the counts
// of all days by project and key and by public file, and the gauges of the
// running server that the caller reads from it. Each metric has its HELP
// and TYPE lines; label values are UTF-8 (GBK project names converted).
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/stats_history.h"

namespace velmora {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the server tells about itself at the moment of the page.
struct ServerGauges {
    int64_t connections = 0;    // open client connections
    int64_t freeSlots = 0;      // connection slots free for new clients
    int64_t uptimeSeconds = 0;  // since the server was started
    uint64_t tableReloads = 0;  // reloads of the project table since the program started
};

// The page. Names that come out the same in UTF-8 (a GBK name with bytes
// GBK cannot map, a file name that is not UTF-8) are added together, so no
// series appears twice.
std::string renderMetricsPage(const DayCounts& totals, const ServerGauges& gauges);

// A label value of the text format, to stand between double quotes:
// backslash, quote and line feed escaped, every other byte as it is.
std::string metricsLabelValue(std::string_view utf8);

}  // namespace velmora
