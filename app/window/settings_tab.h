#pragma once
// The tab "设置": the server settings that "启动所有服务" reads and four
// database settings that are only kept. No control here has a handler of its
// own; every value is read at the next start.
#include <QWidget>
#include <string>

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
    // "编辑框_服务器配置_访问日志": the access log's file (local name, UTF-8),
    // empty for none.
    std::string accessLogFile() const;
    // "编辑框_服务器配置_信任代理": the trusted proxies as typed (UTF-8), see
    // ProxyList::parse.
    std::string trustedProxyText() const;

private:
    QComboBox* encoding_ = nullptr;
};

}  // namespace velmora
