/*
 * Builds the project management tab: a list of the service's project store, entry boxes, a details
 * tab with the daily chart and the release panel, a progress bar and a context menu. Add, modify,
 * remove and reload go to ChangeRunner as a ProjectChangeRequest with a completion callback that
 * runs back on the tab's thread and updates single rows found by ID. The runner's started,
 * progressed and finished signals drive the bar and which buttons are on. The list comes from a
 * copy of the store taken under storeLock, read either on the window thread (fillList) or on
 * refreshThread_ and handed back to showRows by a queued call. Tooltips of the data cell are
 * cached by the address of the stored bytes under summariesMutex_, because readRows can run on the
 * refresh thread.
 */
#include "app/window/project_tab.h"

#include <QAction>
#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <mutex>

#include "app/project_form.h"
#include "app/window/balloon_tips.h"
#include "app/window/change_runner.h"
#include "app/window/daily_chart.h"
#include "app/window/gbk_qt.h"
#include "app/window/message_notifier.h"
#include "app/window/release_panel.h"
#include "app/window/window_widgets.h"
#include "config/notifier.h"
#include "platform/text_codec.h"
#include "projects/project_columns.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"
#include "stats/stats_report.h"

namespace velmora {
namespace {

// Column indexes of the list, in the order of the header labels set in the constructor; kColumns
// is the count (10) and sizes the widths array.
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
// A change that takes longer than this shows its progress.
constexpr int kProgressDelayMs = 300;

// The table's file as the editor saves it (local name).
std::string databasePath() { return projectTableFile().str(); }

// Text of the data cell: the first string when the record has non-empty update data, the second
// when it has none.
QString dataStateText(bool hasData) { return hasData ? QStringLiteral("有") : QStringLiteral("无"); }

// Bar format for each phase; QProgressBar replaces %p% with the percentage. Saving breaks out of
// the switch to the final return, which also covers any value the switch does not name.
QString phaseText(ChangePhase phase) {
    switch (phase) {
        case ChangePhase::Reading:
            return QStringLiteral("正在读取更新文件 %p%");
        case ChangePhase::Digesting:
            return QStringLiteral("正在计算 SHA-256 %p%");
        case ChangePhase::Saving:
            break;
    }
    return QStringLiteral("正在保存项目表…");
}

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
    // Starting widths in pixels, one per column in Column order; an entry left out would be
    // zero-initialised, since the array is sized by kColumns.
    const int widths[kColumns] = {30, 70, 70, 80, 70, 50, 60, 60, 60, 60};
    for (int c = 0; c < kColumns; ++c) list_->setColumnWidth(c, widths[c]);
    // Every column can be dragged wider; 更新地址, the longest text, takes
    // the room the window has beyond the others.
    QHeaderView* header = list_->header();
    // With the last section not stretching, only the address column (set below) takes spare width,
    // and the count columns keep their widths.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(kAddress, QHeaderView::Stretch);
    header->setMinimumSectionSize(30);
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
    // Each label and its box share one grid row, so the two buttons at rows 0 and 1 of column 2
    // sit beside the first two boxes.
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

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("进度条_项目修改"));
    progress_->setTextVisible(true);
    progress_->hide();
    // Single shot, restarted by changeStarted and stopped by changeEnded; its timeout shows the
    // bar only if the change still runs, so a change under 300 ms never flashes the bar.
    progressDelay_ = new QTimer(this);
    progressDelay_->setSingleShot(true);
    progressDelay_->setInterval(kProgressDelayMs);
    connect(progressDelay_, &QTimer::timeout, this, [this] {
        if (changeRunning()) progress_->show();
    });
    // The runner is a child of the tab and saves to the table file; everything that edits the
    // table goes through this one runner.
    runner_ = new ChangeRunner(service_, databasePath(), this);
    connect(runner_, &ChangeRunner::started, this, &ProjectTab::changeStarted);
    connect(runner_, &ChangeRunner::progressed, this, &ProjectTab::changeProgressed);
    connect(runner_, &ChangeRunner::finished, this, &ProjectTab::changeEnded);

    // The release panel gets the same runner and the same boxes, so its changes share the busy
    // state; the hook mirrors what it writes into the matching row.
    releases_ = new ReleasePanel(service_, notifier_, *runner_, {name_, flag_, version_, address_, path_},
                                 databasePath(), this);
    releases_->setTableChangedHook(
        [this](const QString& id, const ReleaseValues& values) { showReleaseInRow(id, values); });
    details_ = new QTabWidget(this);
    details_->setObjectName(QStringLiteral("选项卡_项目详情"));
    details_->addTab(chart_, QStringLiteral("每日统计"));
    details_->addTab(releases_, QStringLiteral("发布历史"));

    // The list takes the height; the entry boxes and the pages of the
    // selected project (its chart, its releases) share the row below it, so
    // that the list shows ten rows at the window's size.
    auto* below = new QHBoxLayout;
    // Stretch factors 4 and 5: the form takes four ninths of the row's width and the details tab
    // five ninths.
    below->addLayout(form, 4);
    below->addWidget(details_, 5);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addWidget(progress_);
    layout->addLayout(below);

    // The first tick comes 5000 ms after start; showRows also calls refreshCounts at once, so a
    // filled list does not wait for it.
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
    // Stays off until setServerRunning(true).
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
    // currentItemChanged also passes the previous item; only the current one is used.
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) { rowSelected(current); });
    connect(list_, &QTreeWidget::customContextMenuRequested, this, &ProjectTab::showMenu);
    connect(refresh, &QAction::triggered, this, &ProjectTab::refreshList);
    connect(generate, &QAction::triggered, this, &ProjectTab::generateApiRequested);
    connect(testAllAction_, &QAction::triggered, this, &ProjectTab::testAllApisRequested);
    connect(removeAction_, &QAction::triggered, this, &ProjectTab::removeProject);
}

ProjectTab::~ProjectTab() {
    // Joining first keeps readRows on the refresh thread from touching the tab's members after
    // they are gone; then the runner completes any change still under way.
    if (refreshThread_.joinable()) refreshThread_.join();
    runner_->finish();
}

void ProjectTab::setUpdateFilePath(const QString& path) { path_->setText(path); }

void ProjectTab::setServerRunning(bool running) { testAllAction_->setEnabled(running); }

// Remembers the state and the message for removeProject, passes both to the release panel, then
// sets the buttons again.
void ProjectTab::setTableWritable(bool writable, const Text& whyNot) {
    writable_ = writable;
    notWritableMessage_ = whyNot;
    releases_->setTableWritable(writable, whyNot);
    enableEdits();
}

// Adding and modifying need a writable table and an idle runner; removing needs only an idle
// runner, because removeProject itself reports a table that is not writable.
void ProjectTab::enableEdits() {
    const bool can = writable_ && !changeRunning();
    addButton_->setEnabled(can);
    modifyButton_->setEnabled(can);
    removeAction_->setEnabled(!changeRunning());
    // As 删除项目: on while the table is another program's, to say so.
    releases_->setBusy(changeRunning());
}

bool ProjectTab::changeRunning() const { return runner_->busy(); }

void ProjectTab::finishChange() { runner_->finish(); }

// The callback is moved into the runner; changeEnded runs around its completion through the
// runner's finished signal.
void ProjectTab::runChange(ProjectChangeRequest request, std::function<void(ProjectChangeResult&)> done) {
    runner_->start(std::move(request), std::move(done));
}

// Range 0..0 makes the bar a busy indicator with no share until the first progress report; the
// buttons go off because the runner now reports busy.
void ProjectTab::changeStarted() {
    enableEdits();
    progress_->setRange(0, 0);
    progress_->setFormat(phaseText(ChangePhase::Saving));
    progressDelay_->start();
}

// The share is kept in thousandths so that large byte totals fit the bar's int range. Example:
// done 3,000,000 of total 12,000,000 gives 3,000,000,000 / 12,000,000 = 250, a quarter of the bar.
// done is clamped to total so the value never passes 1000.
void ProjectTab::changeProgressed(ChangePhase phase, qulonglong done, qulonglong total) {
    progress_->setFormat(phaseText(phase));
    if (total == 0) {
        progress_->setRange(0, 0);  // busy, no share to show
        emit progressReported();
        return;
    }
    progress_->setRange(0, 1000);
    progress_->setValue(static_cast<int>(std::min<qulonglong>(done, total) * 1000 / total));
    emit progressReported();
}

// Stopping the delay timer before hiding keeps a pending timeout from reopening the bar.
void ProjectTab::changeEnded() {
    progressDelay_->stop();
    progress_->hide();
    enableEdits();
    // Every change may have recorded a release (新增, 修改) or moved one;
    // a rename moves the history to the new name.
    showReleasesOf(selectedItem());
    releases_->refresh();
    emit changeFinished();
}

// With no item the panel gets an empty ID and name.
void ProjectTab::showReleasesOf(QTreeWidgetItem* item) {
    releases_->showProject(item ? item->text(kId) : QString(), item ? item->text(kName) : QString());
}

// Called through the release panel's hook; a row missing from the list (for example one removed
// meanwhile) is skipped.
void ProjectTab::showReleaseInRow(const QString& id, const ReleaseValues& values) {
    QTreeWidgetItem* row = itemById(id);
    if (!row) return;
    row->setText(kFlag, fromGbk(values.flag));
    row->setText(kVersion, fromGbk(values.version));
    row->setText(kAddress, fromGbk(values.address));
    row->setText(kData, dataStateText(values.size > 0));
    // The digest is known: the stored bytes need not be digested again.
    const QString summary = fromGbk(updateDataSummary(values.size, values.size > 0 ? values.sha256 : std::string()));
    row->setToolTip(kData, summary);
    std::shared_ptr<const Bytes> stored;
    {
        std::lock_guard<Lock> hold(service_.storeLock);
        MemDatabase& store = service_.projectStore;
        // The store's cursor is shared with the server's threads, so find and getShared happen
        // under storeLock; the bytes found are then cached against this summary for the next
        // listing.
        if (store.find(toGbk(id), kIdColumn)) stored = store.getShared(kDataColumn);
    }
    // Done after the lock is released, since remember takes summariesMutex_.
    remember(stored, summary);
    // The boxes show the row as a selection does.
    if (row == selectedItem()) rowSelected(row);
}

// Linear scan of top-level rows; the first row whose ID text matches wins, and nullptr means none
// matched.
QTreeWidgetItem* ProjectTab::itemById(const QString& id) const {
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->text(kId) == id) return list_->topLevelItem(i);
    }
    return nullptr;
}

// Null or empty data gives the no-data summary without touching the cache. A cached entry counts
// only while its weak pointer still locks to the same bytes; a freed buffer whose address was
// reused by new bytes fails that check and is digested again.
QString ProjectTab::summaryOf(const std::shared_ptr<const Bytes>& data) {
    if (!data || data->empty()) return fromGbk(updateDataSummary(0, {}));
    {
        std::lock_guard<std::mutex> hold(summariesMutex_);
        auto it = summaries_.find(data.get());
        if (it != summaries_.end() && it->second.first.lock() == data) return it->second.second;
    }
    // Digested outside summariesMutex_, so a long digest does not block other callers of remember.
    const QString summary = fromGbk(updateDataSummary(*data));
    remember(data, summary);
    return summary;
}

// Each call first sweeps entries whose bytes have expired, so the map holds only bytes still alive
// plus the new entry, which replaces one at the same address.
void ProjectTab::remember(const std::shared_ptr<const Bytes>& data, const QString& summary) {
    if (!data || data->empty()) return;
    std::lock_guard<std::mutex> hold(summariesMutex_);
    // Bytes no table holds any more leave room for new ones.
    for (auto it = summaries_.begin(); it != summaries_.end();) {
        it = it->second.first.expired() ? summaries_.erase(it) : std::next(it);
    }
    summaries_[data.get()] = {data, summary};
}

// When a file was loaded, the summary comes from the size and digest the change reported, and the
// bytes now stored under the outcome's ID are cached with it. A clear gives the no-data summary;
// otherwise the result is empty.
QString ProjectTab::changedDataSummary(const ProjectChangeResult& result, const UpdateData& data) {
    if (result.fileLoaded) {
        const QString summary = fromGbk(updateDataSummary(result.fileSize, result.fileDigest));
        std::shared_ptr<const Bytes> stored;
        {
            std::lock_guard<Lock> hold(service_.storeLock);
            MemDatabase& store = service_.projectStore;
            if (store.find(result.outcome.id, kIdColumn)) stored = store.getShared(kDataColumn);
        }
        remember(stored, summary);
        return summary;
    }
    if (data.source == UpdateData::Source::Clear) return fromGbk(updateDataSummary(0, {}));
    return QString();
}

void ProjectTab::reloadTable() {
    ProjectChangeRequest request;
    request.kind = ProjectChangeRequest::Kind::Reload;
    // The request is captured by value, so a deferred run still has it after reloadTable returns.
    auto run = [this, request] {
        runChange(request, [this](ProjectChangeResult& result) {
            if (!result.outcome.ok()) {
                // A failed reload only goes to stderr, with the message converted from GBK to
                // UTF-8; the list stays as it was.
                std::fprintf(stderr, "cannot reload the project table %s: %s\n", databasePath().c_str(),
                             gbkToUtf8(result.outcome.message).c_str());
                return;
            }
            // Listed from a thread: the reloaded files are digested anew.
            refreshList();
        });
    };
    if (!changeRunning()) {
        run();
        return;
    }
    // After the change under way: the file then holds it too.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(this, &ProjectTab::changeFinished, this, [once, run] {
        QObject::disconnect(*once);
        run();
    });
}

QTreeWidgetItem* ProjectTab::selectedItem() const {
    // Only the first selected item counts; the list is in single-selection mode.
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

QString ProjectTab::selectedId() const {
    QTreeWidgetItem* item = selectedItem();
    return item ? item->text(kId) : QString();
}

// Returns an empty list when the store is not created. The copy is taken under storeLock and
// walked afterwards, so the walk and any digest in summaryOf run without the lock.
std::vector<ProjectTab::ListedRow> ProjectTab::readRows() {
    MemDatabase copy;
    {
        // References to the cells, not their bytes: the server's threads
        // need the lock.
        std::lock_guard<Lock> hold(service_.storeLock);
        if (!service_.projectStore.isCreated()) return {};
        copy = service_.projectStore;
    }
    std::vector<ListedRow> rows;
    const int32_t count = copy.recordCount();
    // A negative count reserves nothing, and the loop below then does not run.
    rows.reserve(static_cast<size_t>(std::max(count, 0)));
    copy.goFirst();
    // Records are walked from goFirst with skip after each one; r only counts them, starting at 1.
    for (int32_t r = 1; r <= count; ++r) {
        ListedRow row;
        row.id = copy.getValue(kIdColumn);
        row.texts = {copy.getValue(kNameColumn), copy.getValue(kFlagColumn), copy.getValue(kVersionColumn),
                     copy.getValue(kAddressColumn)};
        const std::shared_ptr<const Bytes> data = copy.getShared(kDataColumn);
        row.hasData = data && !data->empty();
        // May digest the stored bytes on a cache miss, on whichever thread calls readRows.
        row.dataSummary = summaryOf(data);
        rows.push_back(std::move(row));
        copy.skip();
    }
    return rows;
}

void ProjectTab::showRows(const std::vector<ListedRow>& rows) {
    // The list shows the table once: the rows listed before go first. The
    // project selected before stays selected when it is still there.
    const QString selected = selectedId();
    // clear deletes every item, so any pointer to a row taken before this call is invalid
    // afterwards.
    list_->clear();
    QTreeWidgetItem* reselect = nullptr;
    for (const ListedRow& row : rows) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(kId, fromGbk(row.id));
        item->setText(kName, fromGbk(row.texts.name));
        item->setText(kFlag, fromGbk(row.texts.flag));
        item->setText(kVersion, fromGbk(row.texts.version));
        item->setText(kAddress, fromGbk(row.texts.address));
        item->setText(kData, dataStateText(row.hasData));
        item->setToolTip(kData, row.dataSummary);
        // The previous selection is matched by ID text, not by item, because the items are new.
        if (!selected.isEmpty() && item->text(kId) == selected) reselect = item;
    }
    if (reselect) {
        // The flag lets rowSelected update the chart and releases while leaving the boxes as
        // typed.
        restoringSelection_ = true;
        list_->setCurrentItem(reselect);
        restoringSelection_ = false;
    }
    // Fills the count columns of the new rows, which are created without them.
    refreshCounts();
}

void ProjectTab::refreshCounts() {
    // The folding reader takes only the counters' own registry lock, never
    // storeLock; the I/O threads keep counting meanwhile.
    const StatsHistory history = counts();
    const DayNumber today = service_.stats.today();
    std::vector<Text> names;
    // Names are collected in row order, and summaries is read by the same row index below.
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
    releases_->refreshCounts();
    QTreeWidgetItem* selected = selectedItem();
    // Falls back to the current item when nothing is selected.
    if (!selected) selected = list_->currentItem();
    if (!selected) {
        chart_->setSeries(QString(), {});
        return;
    }
    const QString name = selected->text(kName);
    // The chart is keyed by the row's name converted to GBK, the same key used for the counts.
    chart_->setSeries(name, dailySeries(history, toGbk(name), today, kChartDays));
}

// The source set by the program wins; without one, this process's own counts are read.
StatsHistory ProjectTab::counts() { return countsSource_ ? countsSource_() : service_.stats.snapshot(); }

void ProjectTab::fillList() { showRows(readRows()); }

void ProjectTab::refreshList() {
    // Joining first keeps one refresh at a time; assigning to a thread that is still joinable
    // would call std::terminate.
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
    // Ignored while a change runs; the button is also off then.
    if (changeRunning()) return;
    const CheckedTexts checked = checkProjectBoxes(
        {name_->text().toStdString(), flag_->text().toStdString(), version_->text().toStdString(),
         address_->text().toStdString()});
    if (!checked.ok) {
        notifier_.showMessage(checked.message);
        return;
    }
    // The raw path text is kept for the unreadable-file message.
    const std::string pathBox = path_->text().toStdString();
    ProjectChangeRequest request;
    request.kind = ProjectChangeRequest::Kind::Add;
    request.texts = checked.texts;
    request.data = addDataFromPathBox(pathBox);
    // Copied before the request is moved into runChange; the callback needs it for the summary and
    // the loaded-file message.
    const UpdateData data = request.data;
    // The row shows the texts as they were typed when 新增 was pressed.
    const QStringList typed{name_->text(), flag_->text(), version_->text(), address_->text()};
    runChange(std::move(request), [this, pathBox, data, typed](ProjectChangeResult& result) {
        if (saidChangeFailed(result.outcome, pathBox, /*adding=*/true)) return;
        // A new row goes to the end of the list, with the ID the change assigned.
        auto* item = new QTreeWidgetItem(list_);
        item->setText(kId, fromGbk(result.outcome.id));
        showTypedTexts(item, typed, result.outcome);
        const QString summary = changedDataSummary(result, data);
        // Without a loaded file or a clear, the new row shows the no-data summary.
        item->setToolTip(kData, summary.isEmpty() ? fromGbk(updateDataSummary(0, {})) : summary);
        changeShown(result, data);
    });
}

// Returns false for a successful outcome. An unreadable file gets a message built from the path
// box and whether this was an add; any other refusal shows the outcome's own message.
bool ProjectTab::saidChangeFailed(const EditOutcome& outcome, const std::string& pathBox, bool adding) {
    if (outcome.ok()) return false;
    notifier_.showMessage(outcome.status == EditStatus::FileUnreadable ? unreadableUpdateFileMessage(pathBox, adding)
                                                                      : outcome.message);
    return true;
}

// typed holds name, flag, version and address at indexes 0 to 3, as built in addProject and
// modifyProject; the data cell takes the state the change reported.
void ProjectTab::showTypedTexts(QTreeWidgetItem* row, const QStringList& typed, const EditOutcome& outcome) {
    row->setText(kName, typed[0]);
    row->setText(kFlag, typed[1]);
    row->setText(kVersion, typed[2]);
    row->setText(kAddress, typed[3]);
    row->setText(kData, fromGbk(outcome.dataState));
}

// Counts are refreshed because a rename or a new row changes which counts each row shows.
void ProjectTab::changeShown(const ProjectChangeResult& result, const UpdateData& data) {
    refreshCounts();
    if (result.fileLoaded) {
        notifier_.showMessage(loadedUpdateFileMessage(data.path, result.fileSize, result.fileDigest));
    }
}

void ProjectTab::modifyProject() {
    if (changeRunning()) return;
    // The row to change is the selected one; a current row that is not selected does not count.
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
    ProjectChangeRequest request;
    request.kind = ProjectChangeRequest::Kind::Modify;
    request.id = toGbk(item->text(kId));
    request.change.name = checked.texts.name;
    request.change.flag = checked.texts.flag;
    request.change.version = checked.texts.version;
    request.change.address = checked.texts.address;
    request.change.data = modifyDataFromPathBox(pathBox);
    const UpdateData data = request.change.data;
    const QString id = item->text(kId);
    const QStringList typed{name_->text(), flag_->text(), version_->text(), address_->text()};
    // Names are compared in GBK, the form the counts are keyed by.
    const Text oldName = toGbk(item->text(kName));
    const Text newName = checked.texts.name;
    runChange(std::move(request), [this, pathBox, data, typed, id, oldName, newName](ProjectChangeResult& result) {
        if (saidChangeFailed(result.outcome, pathBox, /*adding=*/false)) return;
        // The project's counts follow it to its new name.
        if (oldName != newName && renameHook_) renameHook_(oldName, newName);
        // Found again by its ID: a refresh may have rebuilt the list meanwhile.
        if (QTreeWidgetItem* row = itemById(id)) {
            showTypedTexts(row, typed, result.outcome);
            const QString summary = changedDataSummary(result, data);
            // An empty summary keeps the row's current tooltip, since the data stayed as it was.
            if (!summary.isEmpty()) row->setToolTip(kData, summary);
        }
        changeShown(result, data);
    });
}

void ProjectTab::removeProject() {
    // There is no busy check here: the menu action is off while a change runs, and removeConfirmed
    // completes any change first.
    QTreeWidgetItem* item = selectedItem();
    if (!item) {
        notifier_.showMessage(noProjectSelectedMessage());
        return;
    }
    if (!writable_) {
        notifier_.showMessage(notWritableMessage_);
        return;
    }
    // The ID is captured when asked, so a selection change while the box is open does not change
    // which project is removed.
    const QString id = item->text(kId);
    QMessageBox* box = openMessageBox(this, fromGbk(removeQuestion(toGbk(item->text(kName)), toGbk(id))),
                                      QMessageBox::Yes | QMessageBox::No);
    box->setObjectName(QStringLiteral("删除项目_确认"));
    box->setDefaultButton(QMessageBox::No);
    // Closing the box without pressing Yes (No, Escape, the close button) removes nothing.
    connect(box, &QMessageBox::finished, this, [this, box, id] {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) removeConfirmed(id);
    });
}

void ProjectTab::removeConfirmed(const QString& id) {
    // A change started while the question was open goes first.
    finishChange();
    ProjectChangeRequest request;
    request.kind = ProjectChangeRequest::Kind::Remove;
    request.id = toGbk(id);
    runChange(std::move(request), [this, id](ProjectChangeResult& result) {
        if (!result.outcome.ok()) {
            notifier_.showMessage(result.outcome.message);
            return;
        }
        // takeTopLevelItem detaches the row, and delete then frees it; a row no longer listed is
        // skipped.
        if (QTreeWidgetItem* row = itemById(id)) delete list_->takeTopLevelItem(list_->indexOfTopLevelItem(row));
    });
}

void ProjectTab::rowSelected(QTreeWidgetItem* current) {
    // The release page and the chart follow the row even while a selection is being restored.
    showReleasesOf(current);
    if (current) {
        const StatsHistory history = counts();
        chart_->setSeries(current->text(kName),
                          dailySeries(history, toGbk(current->text(kName)), service_.stats.today(), kChartDays));
    }
    // Boxes are left alone while restoring, when the selection is cleared, or when the row has an
    // empty name.
    if (restoringSelection_ || !current || current->text(kName).isEmpty()) return;
    name_->setText(current->text(kName));
    flag_->setText(current->text(kFlag));
    version_->setText(current->text(kVersion));
    address_->setText(current->text(kAddress));
    // The status, not a path: a later "修改" keeps ("有") or clears the data.
    path_->setText(current->text(kData));
}

// The position in the list is not used; the menu opens at the cursor.
void ProjectTab::showMenu(const QPoint&) { menu_->popup(QCursor::pos()); }

}  // namespace velmora
