/*
 * Builds the window's per-release counts saver from the service's counters, the table file's path,
 * the statistics interval cut to whole seconds, and a reporter writing problems to standard error.
 */
#include "app/window/release_counts_saving.h"

#include <chrono>
#include <cstdio>

#include "projects/project_table_file.h"
#include "stats/stats_saver.h"

namespace velmora {

std::unique_ptr<ReleaseCountsSaver> saveReleaseCountsOf(UpdateService& service) {
    return std::make_unique<ReleaseCountsSaver>(
        service.releaseCounts, projectTableFile().str(),
        std::chrono::duration_cast<std::chrono::seconds>(StatsSaver::kDefaultInterval),
        [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); });
}

}  // namespace velmora
