#include "app/window/project_tab.h"

#include <QAction>
#include <QCursor>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <mutex>

#include "app/project_form.h"
#include "app/window/balloon_tips.h"
#include "app/window/daily_chart.h"
#include "app/window/gbk_qt.h"
#include "app/window/message_notifier.h"
#include "app/window/window_widgets.h"
#include "config/notifier.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"
#include "stats/stats_report.h"

namespace velmora {
namespace {

enum Column {
    kId,
    kName,
    kFlag,
    kVersion,
    kAddress,
    kData,
    kChecksToday,
    kDownloadsToday,
    kChecksTotal,
    kDownloadsTotal,
    kColumns
};

// How often the counts on the tab follow the server's.
constexpr int kCountsRefreshMs = 5000;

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
                            QStringLiteral("最新版本号"), QStringLiteral("更新地址"), QStringLiteral("数据"),
                            QStringLiteral("今日检查"), QStringLiteral("今日下载"), QStringLiteral("累计检查"),
                            QStringLiteral("累计下载")});
    const int widths[kColumns] = {30, 70, 70, 80, 70, 50, 60, 60, 60, 60};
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

    chart_ = new DailyChart(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addWidget(chart_);
    layout->addLayout(form);

    countsTimer_ = new QTimer(this);
    countsTimer_->setInterval(kCountsRefreshMs);
    connect(countsTimer_, &QTimer::timeout, this, &ProjectTab::refreshCounts);
    countsTimer_->start();

    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("项目管理菜单"));
    QAction* refresh = menu_->addAction(QStringLiteral("刷新项目表"));
    refresh->setObjectName(QStringLiteral("刷新项目表"));
    QAction* generate = menu_->addAction(QStringLiteral("生成API"));
    generate->setObjectName(QStringLiteral("生成API"));
    testAllAction_ = menu_->addAction(QStringLiteral("测试所有API"));
    testAllAction_->setObjectName(QStringLiteral("测试所有API"));
    testAllAction_->setEnabled(false);
    menu_->addSeparator();
    removeAction_ = menu_->addAction(QStringLiteral("删除项目"));
    removeAction_->setObjectName(QStringLiteral("删除项目"));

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
    connect(removeAction_, &QAction::triggered, this, &ProjectTab::removeProject);
}

ProjectTab::~ProjectTab() {
    if (refreshThread_.joinable()) refreshThread_.join();
}

void ProjectTab::setUpdateFilePath(const QString& path) { path_->setText(path); }

void ProjectTab::setServerRunning(bool running) { testAllAction_->setEnabled(running); }

void ProjectTab::setTableWritable(bool writable, const Text& whyNot) {
    writable_ = writable;
    notWritableMessage_ = whyNot;
    addButton_->setEnabled(writable);
    modifyButton_->setEnabled(writable);
}

QTreeWidgetItem* ProjectTab::selectedItem() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

QString ProjectTab::selectedId() const {
    QTreeWidgetItem* item = selectedItem();
    return item ? item->text(kId) : QString();
}

std::vector<ProjectTab::ListedRow> ProjectTab::readRows() {
    std::vector<ProjectRecord> records;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        if (!service_.projectStore.isCreated()) return {};
        records = ProjectEditor(service_.projectStore, databasePath()).list();
    }
    // Digests outside the lock: the server's threads need it.
    std::vector<ListedRow> rows;
    rows.reserve(records.size());
    for (ProjectRecord& r : records) {
        QString summary = fromGbk(updateDataSummary(r.data));
        rows.push_back({std::move(r), std::move(summary)});
    }
    return rows;
}

Bytes ProjectTab::storedData(const Text& id) {
    std::lock_guard<Lock> hold(service_.storeLock);
    std::optional<ProjectRecord> r = ProjectEditor(service_.projectStore, databasePath()).findById(id);
    return r ? r->data : Bytes();
}

void ProjectTab::showRows(const std::vector<ListedRow>& rows) {
    // The list shows the table once: the rows listed before go first. The
    // project selected before stays selected when it is still there.
    const QString selected = selectedId();
    list_->clear();
    QTreeWidgetItem* reselect = nullptr;
    for (const ListedRow& row : rows) {
        const ProjectRecord& r = row.record;
        auto* item = new QTreeWidgetItem(list_);
        item->setText(kId, fromGbk(r.id));
        item->setText(kName, fromGbk(r.texts.name));
        item->setText(kFlag, fromGbk(r.texts.flag));
        item->setText(kVersion, fromGbk(r.texts.version));
        item->setText(kAddress, fromGbk(r.texts.address));
        item->setText(kData, dataStateText(r.data));
        item->setToolTip(kData, row.dataSummary);
        if (!selected.isEmpty() && item->text(kId) == selected) reselect = item;
    }
    if (reselect) {
        restoringSelection_ = true;
        list_->setCurrentItem(reselect);
        restoringSelection_ = false;
    }
    refreshCounts();
}

void ProjectTab::refreshCounts() {
    // The folding reader takes only the counters' own registry lock, never
    // storeLock; the I/O threads keep counting meanwhile.
    const StatsHistory history = service_.stats.snapshot();
    const DayNumber today = service_.stats.today();
    std::vector<Text> names;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) names.push_back(toGbk(list_->topLevelItem(i)->text(kName)));
    const std::vector<ProjectSummary> summaries = summarize(history, today, names);
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        const ProjectSummary& s = summaries[static_cast<size_t>(i)];
        item->setText(kChecksToday, QString::number(checksOf(s.today)));
        item->setText(kDownloadsToday, QString::number(downloadsOf(s.today)));
        item->setText(kChecksTotal, QString::number(checksOf(s.total)));
        item->setText(kDownloadsTotal, QString::number(downloadsOf(s.total)));
    }
    QTreeWidgetItem* selected = selectedItem();
    if (!selected) selected = list_->currentItem();
    if (!selected) {
        chart_->setSeries(QString(), {});
        return;
    }
    const QString name = selected->text(kName);
    chart_->setSeries(name, dailySeries(history, toGbk(name), today, kChartDays));
}

void ProjectTab::fillList() { showRows(readRows()); }

void ProjectTab::refreshList() {
    if (refreshThread_.joinable()) refreshThread_.join();
    refreshThread_ = std::thread([this] {
        std::vector<ListedRow> rows = readRows();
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
    const CheckedTexts checked = checkProjectBoxes(
        {name_->text().toStdString(), flag_->text().toStdString(), version_->text().toStdString(),
         address_->text().toStdString()});
    if (!checked.ok) {
        notifier_.showMessage(checked.message);
        return;
    }
    const std::string pathBox = path_->text().toStdString();
    const UpdateData data = addDataFromPathBox(pathBox);
    EditOutcome outcome;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        ProjectEditor editor(service_.projectStore, databasePath());
        outcome = editor.add(checked.texts, data);
    }
    if (!outcome.ok()) {
        notifier_.showMessage(outcome.status == EditStatus::FileUnreadable
                                  ? unreadableUpdateFileMessage(pathBox, /*adding=*/true)
                                  : outcome.message);
        return;
    }
    const Bytes stored = storedData(outcome.id);
    auto* item = new QTreeWidgetItem(list_);
    item->setText(kId, fromGbk(outcome.id));
    item->setText(kName, name_->text());
    item->setText(kFlag, flag_->text());
    item->setText(kVersion, version_->text());
    item->setText(kAddress, address_->text());
    item->setText(kData, fromGbk(outcome.dataState));
    item->setToolTip(kData, fromGbk(updateDataSummary(stored)));
    refreshCounts();
    if (data.source == UpdateData::Source::File) notifier_.showMessage(loadedUpdateFileMessage(data.path, stored));
}

void ProjectTab::modifyProject() {
    QTreeWidgetItem* item = selectedItem();
    if (!item) {
        notifier_.showMessage(noProjectSelectedMessage());
        return;
    }
    const CheckedTexts checked = checkProjectBoxes(
        {name_->text().toStdString(), flag_->text().toStdString(), version_->text().toStdString(),
         address_->text().toStdString()});
    if (!checked.ok) {
        notifier_.showMessage(checked.message);
        return;
    }
    const std::string pathBox = path_->text().toStdString();
    ProjectChange change;
    change.name = checked.texts.name;
    change.flag = checked.texts.flag;
    change.version = checked.texts.version;
    change.address = checked.texts.address;
    change.data = modifyDataFromPathBox(pathBox);
    EditOutcome outcome;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        ProjectEditor editor(service_.projectStore, databasePath());
        outcome = editor.modify(toGbk(item->text(kId)), change);
    }
    if (!outcome.ok()) {
        notifier_.showMessage(outcome.status == EditStatus::FileUnreadable
                                  ? unreadableUpdateFileMessage(pathBox, /*adding=*/false)
                                  : outcome.message);
        return;
    }
    const Bytes stored = storedData(outcome.id);
    item->setText(kName, name_->text());
    item->setText(kFlag, flag_->text());
    item->setText(kVersion, version_->text());
    item->setText(kAddress, address_->text());
    item->setText(kData, fromGbk(outcome.dataState));
    item->setToolTip(kData, fromGbk(updateDataSummary(stored)));
    refreshCounts();
    if (change.data.source == UpdateData::Source::File) {
        notifier_.showMessage(loadedUpdateFileMessage(change.data.path, stored));
    }
}

void ProjectTab::removeProject() {
    QTreeWidgetItem* item = selectedItem();
    if (!item) {
        notifier_.showMessage(noProjectSelectedMessage());
        return;
    }
    if (!writable_) {
        notifier_.showMessage(notWritableMessage_);
        return;
    }
    const QString id = item->text(kId);
    QMessageBox* box = openMessageBox(this, fromGbk(removeQuestion(toGbk(item->text(kName)), toGbk(id))),
                                      QMessageBox::Yes | QMessageBox::No);
    box->setObjectName(QStringLiteral("删除项目_确认"));
    box->setDefaultButton(QMessageBox::No);
    connect(box, &QMessageBox::finished, this, [this, box, id] {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) removeConfirmed(id);
    });
}

void ProjectTab::removeConfirmed(const QString& id) {
    EditOutcome outcome;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        ProjectEditor editor(service_.projectStore, databasePath());
        outcome = editor.remove(toGbk(id));
    }
    if (!outcome.ok()) {
        notifier_.showMessage(outcome.message);
        return;
    }
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->text(kId) == id) {
            delete list_->takeTopLevelItem(i);
            break;
        }
    }
}

void ProjectTab::rowSelected(QTreeWidgetItem* current) {
    if (current) {
        const StatsHistory history = service_.stats.snapshot();
        chart_->setSeries(current->text(kName),
                          dailySeries(history, toGbk(current->text(kName)), service_.stats.today(), kChartDays));
    }
    if (restoringSelection_ || !current || current->text(kName).isEmpty()) return;
    name_->setText(current->text(kName));
    flag_->setText(current->text(kFlag));
    version_->setText(current->text(kVersion));
    address_->setText(current->text(kAddress));
    // The status, not a path: a later "修改" keeps ("有") or clears the data.
    path_->setText(current->text(kData));
}

void ProjectTab::showMenu(const QPoint&) { menu_->popup(QCursor::pos()); }

}  // namespace velmora
