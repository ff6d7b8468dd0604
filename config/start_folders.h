#pragma once
// The two folders that start-up prepares on drive C, each with a marker file
// asking the user not to delete it. Paths are in Windows form (GBK); see
// platform/drive_paths.h for where they live on Linux.
#include <string_view>

#include "platform/text.h"

namespace velmora {

// Configuration folder: the settings file and the project database live in
// a folder per application below it.
inline constexpr std::string_view kConfigRoot = "C:\\To configure\\";
// Log folder: daily log files in a folder per log name below it.
inline constexpr std::string_view kLogRoot = "c:\\log\\";

Text configMarkerPath();  // "C:\To configure\本文件夹请勿删除.txt"
Text configMarkerText();  // GBK bytes, no line end
Text logMarkerPath();     // "c:\log\说明.txt"
Text logMarkerText();     // GBK bytes, no line end

// Makes sure `folder` is a directory. When it is not, creates it (one level)
// and, only when that succeeded, writes `markerText` as the whole of
// `markerPath`; the write's result is not looked at. An existing folder and
// its marker are left alone, so a deleted marker is not restored.
// True when the folder was already there or has just been created.
bool prepareFolder(std::string_view folder, const Text& markerPath, const Text& markerText);

}  // namespace velmora
