/*
 * Lays out the settings form on a four-column grid. The server rows sit on the left in columns
 * 0–1; the HTTP rows, the encoding combo and the database rows sit on the right in columns 2–3.
 * Nothing is cached. Every accessor finds its box by object name with findChild at each call, so
 * the names in the Row tables must match the names the accessors and SettingKeys use. A box that
 * cannot be found reads as empty in settingTexts.
 */
#include "app/window/settings_tab.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "app/window/gbk_qt.h"
#include "app/window/window_widgets.h"

namespace velmora {
namespace {

// One form line: the label's text, the edit box's object name and the box's initial text (UTF-8
// literals).
struct Row {
    const char* label;
    const char* name;
    const char* defaultText;
};

// In the order of the form.
const Row kServerRows[] = {
    {"服务器_工作端口:", "编辑框_服务器配置_工作端口", ""},
    {"服务器_监视IP:", "编辑框_服务器配置_监听IP", "0.0.0.0"},
    {"服务器_监听总数", "编辑框_服务器配置_监听总数", "10"},
    {"服务器_监听线程数", "编辑框_服务器配置_监听线程数", "100"},
    {"服务器_工作线程数", "编辑框_服务器配置_工作线程数", "10"},
    {"服务器_连接限额", "编辑框_服务器配置_连接限额", "1000"},
    {"服务器_服务器编号", "编辑框_服务器配置_服务器编号", "1"},
    {"服务器_防御数值", "编辑框_服务器配置_防御数值", "1"},
    {"服务器_参效验间隔", "编辑框_服务器配置_参效验间隔", "10"},
    {"服务器_超时时间", "编辑框_服务器配置_超时时间", "5"},
};
const Row kHttpRows[] = {
    {"HTTP服务器名称:", "编辑框_服务器配置_服务器名称", "IIS6.0"},
    {"TCP单包最大限制:", "编辑框_服务器配置_单包最大限制", "1200"},
    // Empty: no access log. A file name: one line per answered request.
    {"访问日志:", "编辑框_服务器配置_访问日志", ""},
    // Proxies in front whose X-Forwarded-For / X-Real-IP names the client
    // (for the access log): addresses or networks, blank or comma between.
    {"信任代理:", "编辑框_服务器配置_信任代理", ""},
};
const Row kDatabaseRows[] = {
    {"数据库地址:", "编辑框_数据库_链接地址", ""},
    {"数据库账号:", "编辑框_数据库_账号", ""},
    {"数据库密码:", "编辑框_数据库_密码", ""},
    {"数据库名称:", "编辑框_数据库_数据库名称", ""},
};

}  // namespace

SettingsTab::SettingsTab(QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    int row = 0;
    // Shares the row counter: it puts the label at column and the box at column + 1, then moves to
    // the next row.
    auto addRow = [&](const Row& r, int column) {
        grid->addWidget(new QLabel(QString::fromUtf8(r.label), this), row, column);
        grid->addWidget(makeEditBox(this, r.name, r.defaultText), row, column + 1);
        ++row;
    };
    for (const Row& r : kServerRows) addRow(r, 0);
    // The left side ends after 10 rows; the count is kept because row restarts at 0 for the right
    // side.
    const int leftRows = row;

    row = 0;
    for (const Row& r : kHttpRows) addRow(r, 2);
    // The four HTTP rows take rows 0–3, so the encoding combo lands on row 4 and the database rows
    // on rows 5–8, leaving row at 9.
    grid->addWidget(new QLabel(QStringLiteral("HTTP服务器编码:"), this), row, 2);
    encoding_ = new QComboBox(this);
    encoding_->setObjectName(QStringLiteral("组合框_服务器配置_服务器编码"));
    // Item 0 is the default; settingTexts passes on the index, not the text.
    encoding_->addItems({QStringLiteral("GB2312"), QStringLiteral("通用编码")});
    encoding_->setCurrentIndex(0);
    grid->addWidget(encoding_, row, 3);
    ++row;
    for (const Row& r : kDatabaseRows) addRow(r, 2);
    // The password box is masked; the lookup finds the box that the loop just above created.
    findChild<QLineEdit*>(QStringLiteral("编辑框_数据库_密码"))->setEchoMode(QLineEdit::Password);

    // With leftRows 10 and row 9, row 10 is the first empty row; it takes the extra height, so the
    // form stays at the top.
    grid->setRowStretch(std::max(leftRows, row), 1);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
}

std::string SettingsTab::accessLogFile() const {
    // Trimmed so that blanks around the name give no file, or an empty name; toStdString yields
    // UTF-8.
    return findChild<QLineEdit*>(QStringLiteral("编辑框_服务器配置_访问日志"))->text().trimmed().toStdString();
}

std::string SettingsTab::trustedProxyText() const {
    // Returned as typed, without trimming; the separators are left for the parser to handle.
    return findChild<QLineEdit*>(QStringLiteral("编辑框_服务器配置_信任代理"))->text().toStdString();
}

ServerSettingTexts SettingsTab::settingTexts() const {
    auto text = [this](const Text& name) {
        // The key names are GBK and are converted to match the object names; a missing box gives
        // an empty Text.
        const auto* box = findChild<QLineEdit*>(fromGbk(name));
        return box ? toGbk(box->text()) : Text{};
    };
    // Read as they stand: an empty box stays empty here (the port must not
    // be), the form defaults apply only when a box is restored.
    ServerSettingTexts t;
    t.packetLimit = text(SettingKeys::packetLimit());
    t.port = text(SettingKeys::port());
    t.listenAddress = text(SettingKeys::listenAddress());
    t.listenTotal = text(SettingKeys::listenTotal());
    t.listenThreads = text(SettingKeys::listenThreads());
    t.workerThreads = text(SettingKeys::workerThreads());
    t.connectionLimit = text(SettingKeys::connectionLimit());
    t.serverNumber = text(SettingKeys::serverNumber());
    t.timeout = text(SettingKeys::timeout());
    t.defenceValue = text(SettingKeys::defenceValue());
    t.checkInterval = text(SettingKeys::checkInterval());
    t.encodingItem = encoding_->currentIndex();
    return t;
}

}  // namespace velmora
