#pragma once
// Qt's own Chinese texts (the standard buttons of message boxes, the edit
// boxes' context menus, ...), so that they match the window's texts
// whatever the desktop's language: qtbase_zh_CN from Debian's
// qt6-translations-l10n.
class QCoreApplication;

namespace velmora {

// Installs the translation into `app`; false when the file is missing (the
// standard texts then stay English).
bool loadChineseTranslations(QCoreApplication& app);

}  // namespace velmora
