#include "app/window/project_tab.h"

#include <QAction>
#include <QCursor>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <mutex>

#include "app/window/balloon_tips.h"
#include "app/window/gbk_qt.h"
#include "app/window/window_widgets.h"
#include "config/notifier.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"

namespace velmora {
namespace {

enum Column { kId, kName, kFlag, kVersion, kAddress, kData, kColumns };

// The table's file as the editor saves it (local name).
std::string databasePath() { return projectTableFile().str(); }

QString dataStateText(const Bytes& data) { return data.empty() ? QStringLiteral("无") : QStringLiteral("有"); }

}  // namespace

ProjectTab::ProjectTab(UpdateService& service, Notifier& notifier, QWidget* parent)
    : QWidget(parent), service_(service), notifier_(notifier) {
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("超级列表框1"));
    list_->setColumnCount(kColumns);
    list_->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("项目名称"), QStringLiteral("是否更新"),
                            QStringLiteral("最新版本号"), QStringLiteral("更新地址"), QStringLiteral("数据")});
    const int widths[kColumns] = {30, 70, 70, 80, 70, 50};
    for (int c = 0; c < kColumns; ++c) list_->setColumnWidth(c, widths[c]);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);

    name_ = makeEditBox(this, "编辑框_项目名称");
    flag_ = makeEditBox(this, "编辑框_是否更新");
    version_ = makeEditBox(this, "编辑框_最新版本号");
    address_ = makeEditBox(this, "编辑框_更新地址");
    path_ = makeEditBox(this, "编辑框_更新文件路径");
    addButton_ = makeButton(this, "按钮_新增项目", "新增");
    modifyButton_ = makeButton(this, "按钮_修改项目", "修改");

    auto* form = new QGridLayout;
    const std::pair<const char*, QLineEdit*> rows[] = {
        {"项目名称", name_}, {"是否更新", flag_}, {"最新版本号", version_}, {"更新地址", address_}, {"更新数据", path_},
    };
    int row = 0;
    for (const auto& [label, box] : rows) {
        form->addWidget(new QLabel(QString::fromUtf8(label), this), row, 0);
        form->addWidget(box, row, 1);
        ++row;
    }
    form->addWidget(addButton_, 0, 2);
    form->addWidget(modifyButton_, 1, 2);
    form->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addLayout(form);

    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("项目管理菜单"));
    QAction* refresh = menu_->addAction(QStringLiteral("刷新项目表"));
    refresh->setObjectName(QStringLiteral("刷新项目表"));
    QAction* generate = menu_->addAction(QStringLiteral("生成API"));
    generate->setObjectName(QStringLiteral("生成API"));
    testAllAction_ = menu_->addAction(QStringLiteral("测试所有API"));
    testAllAction_->setObjectName(QStringLiteral("测试所有API"));
    testAllAction_->setEnabled(false);

    tips_ = new BalloonTips(name_, this);
    tips_->add(name_, 69, QStringLiteral("支持中文,访问的时候需要提交 UTF8的 URL编码"));
    tips_->add(version_, 151, QStringLiteral("支持小数"));
    tips_->add(address_, 196, QStringLiteral("外网更新地址,列入云盘地址"));
    tips_->add(path_, 236,
               QStringLiteral("拖动更新文件到程序,由此程序为你发送HTTP更新文件给客户,需要占用本服务器宽带"),
               /*needsName=*/true);

    connect(addButton_, &QPushButton::clicked, this, &ProjectTab::addProject);
    connect(modifyButton_, &QPushButton::clicked, this, &ProjectTab::modifyProject);
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) { rowSelected(current); });
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &ProjectTab::showMenu);
    connect(refresh, &QAction::triggered, this, &ProjectTab::refreshList);
    connect(generate, &QAction::triggered, this, &ProjectTab::generateApiRequested);
    connect(testAllAction_, &QAction::triggered, this, &ProjectTab::testAllApisRequested);
}

ProjectTab::~ProjectTab() {
    if (refreshThread_.joinable()) refreshThread_.join();
}

void ProjectTab::setUpdateFilePath(const QString& path) { path_->setText(path); }

void ProjectTab::setServerRunning(bool running) { testAllAction_->setEnabled(running); }

void ProjectTab::setTableWritable(bool writable) {
    addButton_->setEnabled(writable);
    modifyButton_->setEnabled(writable);
}

std::vector<ProjectRecord> ProjectTab::readRows() {
    std::lock_guard<Lock> hold(service_.storeLock);
    if (!service_.projectStore.isCreated()) return {};
    return ProjectEditor(service_.projectStore, databasePath()).list();
}

void ProjectTab::showRows(const std::vector<ProjectRecord>& rows) {
    // The list shows the table once: the rows listed before go first.
    list_->clear();
    for (const ProjectRecord& r : rows) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(kId, fromGbk(r.id));
        item->setText(kName, fromGbk(r.texts.name));
        item->setText(kFlag, fromGbk(r.texts.flag));
        item->setText(kVersion, fromGbk(r.texts.version));
        item->setText(kAddress, fromGbk(r.texts.address));
        item->setText(kData, dataStateText(r.data));
    }
}

void ProjectTab::fillList() { showRows(readRows()); }

void ProjectTab::refreshList() {
    if (refreshThread_.joinable()) refreshThread_.join();
    refreshThread_ = std::thread([this] {
        std::vector<ProjectRecord> rows = readRows();
        // The destructor waits for this thread, so the tab still exists.
        QMetaObject::invokeMethod(
            this,
            [this, rows = std::move(rows)] {
                showRows(rows);
                emit listRefreshed();
            },
            Qt::QueuedConnection);
    });
}

void ProjectTab::addProject() {
    const ProjectTexts texts{toGbk(name_->text()), toGbk(flag_->text()), toGbk(version_->text()),
                             toGbk(address_->text())};
    EditOutcome outcome;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        ProjectEditor editor(service_.projectStore, databasePath());
        outcome = editor.add(texts, addDataFromPathBox(path_->text().toStdString()));
    }
    if (!outcome.ok()) {
        notifier_.showMessage(outcome.message);
        return;
    }
    auto* item = new QTreeWidgetItem(list_);
    item->setText(kId, fromGbk(outcome.id));
    item->setText(kName, name_->text());
    item->setText(kFlag, flag_->text());
    item->setText(kVersion, version_->text());
    item->setText(kAddress, address_->text());
    item->setText(kData, fromGbk(outcome.dataState));
}

void ProjectTab::modifyProject() {
    QTreeWidgetItem* item = list_->currentItem();
    if (name_->text().isEmpty() || !item) return;
    ProjectChange change;
    change.name = toGbk(name_->text());
    change.flag = toGbk(flag_->text());
    change.version = toGbk(version_->text());
    change.address = toGbk(address_->text());
    change.data = modifyDataFromPathBox(path_->text().toStdString());
    EditOutcome outcome;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        ProjectEditor editor(service_.projectStore, databasePath());
        outcome = editor.modify(toGbk(item->text(kId)), change);
    }
    if (!outcome.ok()) {
        notifier_.showMessage(outcome.message);
        return;
    }
    item->setText(kName, name_->text());
    item->setText(kFlag, flag_->text());
    item->setText(kVersion, version_->text());
    item->setText(kAddress, address_->text());
    item->setText(kData, fromGbk(outcome.dataState));
}

void ProjectTab::rowSelected(QTreeWidgetItem* current) {
    if (!current || current->text(kName).isEmpty()) return;
    name_->setText(current->text(kName));
    flag_->setText(current->text(kFlag));
    version_->setText(current->text(kVersion));
    address_->setText(current->text(kAddress));
    // The status, not a path: a later "修改" keeps ("有") or clears the data.
    path_->setText(current->text(kData));
}

void ProjectTab::showMenu(const QPoint&) { menu_->popup(QCursor::pos()); }

}  // namespace velmora
