#pragma once
// The names the statistics keep when they read their file: the projects of
// the table and the files of the public folder, as they are now. Counts of
// anything else (a project removed, a file gone, a name written into the
// file by hand) are dropped at load, so that reading the file costs what
// the table and the folder can hold.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/text.h"
#include "stats/stats_file.h"

namespace velmora {

class UpdateService;

// The files below `publicDir`, by the names they are counted under (see
// PublicFile::name): regular files, also through links; folders that are
// links are not entered. The walk stops after `limit` entries.
std::unordered_set<std::string> publicFileNames(const std::string& publicDir, size_t limit = 1'000'000);

// A filter that keeps the projects `projects` and the files of `publicDir`.
StatsNameFilter statsNameFilter(std::vector<Text> projects, const std::string& publicDir);

// The same for a service: the projects of its table and its public folder.
StatsNameFilter statsNameFilter(UpdateService& service);

}  // namespace velmora
