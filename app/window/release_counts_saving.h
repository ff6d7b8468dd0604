#pragma once
// The counts per release of a server started from the window go beside the
// table as a headless server's do: added to the file every minute (the
// statistics' interval) and once more when the saver goes, so that a
// restart of the window goes on from them and a headless server on the same
// folder adds to the same file.
#include <memory>

#include "service/release_counts_saver.h"
#include "service/update_service.h"

namespace velmora {

// Made once the window has read the table; destroyed before `service`.
// Problems go to the standard error.
std::unique_ptr<ReleaseCountsSaver> saveReleaseCountsOf(UpdateService& service);

}  // namespace velmora
