#pragma once
// Paths to write that a settings file names are the choice of whoever owns
// that file. Run as root over another user's data folder, the window would
// otherwise append its access log wherever that user pointed it (a root
// file, a script root later runs), so such a path is refused there.
#include <sys/types.h>

#include <string>

#include "platform/fs_path.h"

namespace velmora {

// Empty when a path to write taken from `settingsFile` may be used by a
// process with effective user `euid`; otherwise why not (UTF-8, for the
// user). Only root is refused, and only when the file is not its own: one
// owned by another user, or a link. A missing file names nothing and is no
// refusal.
std::string foreignSettingsRefusal(const FsPath& settingsFile, uid_t euid);

}  // namespace velmora
