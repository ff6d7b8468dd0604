#pragma once
// The tab "设置": the server settings that "启动所有服务" reads and four
// database settings that are only kept. No control here has a handler of its
// own; every value is read at the next start.
#include <QWidget>

#include "app/server_settings.h"

class QComboBox;

namespace velmora {

class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(QWidget* parent = nullptr);

    // The settings texts as the boxes hold them now (GBK) and the selected
    // encoding item.
    ServerSettingTexts settingTexts() const;

private:
    QComboBox* encoding_ = nullptr;
};

}  // namespace velmora
