/*
 * Builds the two start-up folders' marker paths and texts as GBK from UTF-8 literals, and prepares
 * a folder: an existing directory is kept as it is; a new one gets its marker file written.
 */
#include "config/start_folders.h"

#include "platform/drive_paths.h"
#include "platform/text_codec.h"

namespace velmora {

Text configMarkerPath() { return Text(kConfigRoot) + utf8ToGbk("本文件夹请勿删除.txt"); }

Text configMarkerText() { return utf8ToGbk("本目录将缓存,程序配置项信息,请勿随意删除"); }

Text logMarkerPath() { return Text(kLogRoot) + utf8ToGbk("说明.txt"); }

Text logMarkerText() { return utf8ToGbk("本目录为程序日志记录文件夹,请勿人工删除。"); }

bool prepareFolder(std::string_view folder, const Text& markerPath, const Text& markerText) {
    if (driveIsDirectory(folder)) return true;
    if (!driveCreateDirectory(folder)) return false;
    driveWriteFile(markerPath, markerText);
    return true;
}

}  // namespace velmora
