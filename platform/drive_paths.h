#pragma once
// Drive C on Linux. The program's fixed folders are written in Windows form
// ("C:\To configure\...", "c:\log\..."), GBK text. One directory stands for
// the root of drive C: $XDG_DATA_HOME/velmora-update-server/ (XDG's default
// ~/.local/share when the variable is unset, empty or relative). This module
// is the only place that turns such a path into a local file name: GBK to
// UTF-8, backslashes to "/", "C:" or "c:" to the root.
//
// The file operations below take paths in Windows form and report success by
// their result; none throws. Safe to call from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace velmora {

// The local folder standing for "C:\", UTF-8, ending in "/". Read from the
// environment on every call, so a test may point XDG_DATA_HOME elsewhere,
// unless setDriveRoot chose the folder.
std::string driveRoot();

// Makes `folder` (UTF-8; made absolute against the working folder) stand for
// "C:\" for the rest of the process (the --data-dir option). Call at start,
// before any other thread exists.
void setDriveRoot(const std::string& folder);

// Local (UTF-8) file name of a path in Windows form (GBK). "C:\" and "c:\"
// (and a bare "C:") map to driveRoot(); a path without a drive letter is only
// re-encoded, so "/tmp/x" and "rel\x" stay where they are. Another drive
// letter has no local stand-in: nullopt.
std::optional<std::string> localPath(std::string_view windowsPath);

// True when the path names an existing directory.
bool driveIsDirectory(std::string_view windowsPath);

// True when something (file, folder, ...) exists at the path.
bool driveExists(std::string_view windowsPath);

// Creates one directory level. Drive C itself always exists on the original
// host, so for a path on drive C its stand-in (the root folder) is created
// first when missing; other paths leave the root alone.
// False when the directory could not be created (also when it exists already).
bool driveCreateDirectory(std::string_view windowsPath);

// Writes `bytes` as the whole content of the file, creating or truncating it
// (new files get mode 0644). False on any failure.
bool driveWriteFile(std::string_view windowsPath, std::string_view bytes);

}  // namespace velmora
