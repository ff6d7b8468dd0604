#pragma once
// The tab "项目管理": the project list, four entry boxes and the update-file
// path box, "新增" and "修改", the context menu "项目管理菜单" and the
// balloon tips of the entry boxes. Each row also shows the project's checks
// and downloads today and in total, and the chart below the list its checks
// and downloads per day over the last 30 days; both are read from the
// service's counts every few seconds.
//
// "新增", "修改" and "删除项目" run on a worker (ChangeRunner): the update
// file is read and digested and the table saved there, without storeLock,
// and the saved table is put in place by a swap under the lock; a progress
// bar shows for a change that takes longer than a moment, and the three
// stay off until it is over. Messages are shown through the notifier
// (non-modal boxes), never under the lock. The list is read from a copy of
// the table taken under the lock (references, not bytes); the menu's
// refresh does that on a thread of its own.
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/project_change.h"
#include "projects/project_editor.h"
#include "projects/release_book.h"
#include "stats/stats_history.h"

class QAction;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace velmora {

class BalloonTips;
class ChangeRunner;
class DailyChart;
class Notifier;
class ReleasePanel;
class UpdateService;

class ProjectTab : public QWidget {
    Q_OBJECT
public:
    ProjectTab(UpdateService& service, Notifier& notifier, QWidget* parent = nullptr);
    // Waits for a list refresh still reading the table.
    ~ProjectTab() override;

    // Fills the list from the table on the calling (window) thread.
    void fillList();
    // "编辑框_更新文件路径" := path (a dropped file).
    void setUpdateFilePath(const QString& path);
    // "测试所有API" is enabled exactly while the server runs or is starting
    // ("按钮_启动所有服务" disabled).
    void setServerRunning(bool running);
    // False: another program holds the table; adding and modifying are off,
    // and removing says `whyNot` (GBK).
    void setTableWritable(bool writable, const Text& whyNot = {});
    // The ID of the selected row; empty when no row is selected.
    QString selectedId() const;

    QMenu& menu() { return *menu_; }
    DailyChart& chart() { return *chart_; }
    ReleasePanel& releases() { return *releases_; }
    // The pages below the list beside the boxes: the chart and the releases.
    QTabWidget& details() { return *details_; }

    // A change (add, modify, remove, reload) is under way on the worker.
    bool changeRunning() const;
    // Completes a change under way here and now (the window does this
    // before it saves and closes).
    void finishChange();
    // Reads the table from its file again (SIGHUP) and lists it; after a
    // change under way, never beside it.
    void reloadTable();

    // Where the count columns and the chart read the counts: the data
    // folder's (every process that serves it) when the program sets this,
    // else this process's own.
    using CountsSource = std::function<StatsHistory()>;
    void setCountsSource(CountsSource source) { countsSource_ = std::move(source); }
    // Told when 修改 renamed a project (GBK names), so that its counts
    // follow it.
    using RenameHook = std::function<void(const Text& from, const Text& to)>;
    void setRenameHook(RenameHook hook) { renameHook_ = std::move(hook); }

    // Days the chart shows.
    static constexpr int kChartDays = 30;

signals:
    void generateApiRequested();
    void testAllApisRequested();
    // A refresh from the menu has filled the list.
    void listRefreshed();
    // A change of the table has ended (done or refused) and the list shows it.
    void changeFinished();
    // The change under way has reported how far it came (the bar shows it).
    void progressReported();

public slots:
    void addProject();                       // "新增"
    void modifyProject();                    // "修改"
    void refreshList();                      // "刷新项目表"
    void removeProject();                    // "删除项目": asks, then removes
    void showMenu(const QPoint& listPos);    // right-click in the list
    // The count columns of every row and the chart, from the counts now.
    void refreshCounts();

private:
    // A row of the list: the record's texts, whether it has update data and
    // the tooltip of its "数据" cell.
    struct ListedRow {
        Text id;
        ProjectTexts texts;
        bool hasData = false;
        QString dataSummary;
    };
    // The tooltip of update data, digested once per stored file: the
    // digest of 150 MB takes a good part of a second.
    QString summaryOf(const std::shared_ptr<const Bytes>& data);
    void remember(const std::shared_ptr<const Bytes>& data, const QString& summary);
    // Starts a change on the worker; `done` runs on this thread after it.
    void runChange(ProjectChangeRequest request, std::function<void(ProjectChangeResult&)> done);
    void changeStarted();
    void changeProgressed(ChangePhase phase, qulonglong done, qulonglong total);
    void changeEnded();
    // Buttons and the menu's remove as the table's state allows.
    void enableEdits();
    QTreeWidgetItem* itemById(const QString& id) const;
    // The tooltip for a finished add or modify that loaded a file or cleared
    // the data; empty when the data stayed as it was.
    QString changedDataSummary(const ProjectChangeResult& result, const UpdateData& data);
    StatsHistory counts();
    // After 新增 or 修改 ran: a refusal is said (true), the row gets the
    // texts as typed when the button was pressed, and the counts and a
    // loaded file's size and digest are shown.
    bool saidChangeFailed(const EditOutcome& outcome, const std::string& pathBox, bool adding);
    void showTypedTexts(QTreeWidgetItem* row, const QStringList& typed, const EditOutcome& outcome);
    void changeShown(const ProjectChangeResult& result, const UpdateData& data);
    void rowSelected(QTreeWidgetItem* current);
    // The release page follows the selected project.
    void showReleasesOf(QTreeWidgetItem* item);
    // A release action put `values` into the project's row of the table.
    void showReleaseInRow(const QString& id, const ReleaseValues& values);
    void showRows(const std::vector<ListedRow>& rows);
    std::vector<ListedRow> readRows();
    // The selected row, or nullptr (a current row that is not selected
    // does not count).
    QTreeWidgetItem* selectedItem() const;
    // Removes the project after the publisher said yes.
    void removeConfirmed(const QString& id);

    UpdateService& service_;
    Notifier& notifier_;
    QTreeWidget* list_;
    QLineEdit* name_;
    QLineEdit* flag_;
    QLineEdit* version_;
    QLineEdit* address_;
    QLineEdit* path_;
    QPushButton* addButton_;
    QPushButton* modifyButton_;
    QMenu* menu_;
    QAction* testAllAction_;
    QAction* removeAction_;
    BalloonTips* tips_;
    DailyChart* chart_;
    ReleasePanel* releases_;
    QTabWidget* details_;
    QTimer* countsTimer_;
    QProgressBar* progress_;
    QTimer* progressDelay_;  // shows the bar once a change has run a moment
    ChangeRunner* runner_;
    CountsSource countsSource_;  // window thread only
    RenameHook renameHook_;      // window thread only
    std::thread refreshThread_;  // the last menu refresh; window thread only
    bool writable_ = true;
    Text notWritableMessage_;
    // Set while the list re-selects a row after a refresh: the boxes keep
    // what the publisher typed.
    bool restoringSelection_ = false;
    // Summaries by the address of stored bytes, kept while the bytes live.
    std::mutex summariesMutex_;
    std::map<const Bytes*, std::pair<std::weak_ptr<const Bytes>, QString>> summaries_;  // guarded by summariesMutex_
};

}  // namespace velmora
