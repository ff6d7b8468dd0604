#pragma once
// The tab "项目管理": the project list, four entry boxes and the update-file
// path box, "新增" and "修改", the context menu "项目管理菜单" and the
// balloon tips of the entry boxes. Each row also shows the project's checks
// and downloads today and in total, and the chart below the list its checks
// and downloads per day over the last 30 days; both are read from the
// service's counts every few seconds.
//
// Every use of the project table happens under storeLock through the
// Qt-free ProjectEditor; messages are shown only after the lock is left,
// through the notifier (non-modal boxes). The menu's list refresh reads the
// table on a thread of its own and fills the list through the window thread.
#include <QWidget>
#include <thread>
#include <vector>

#include "projects/project_editor.h"

class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace velmora {

class BalloonTips;
class DailyChart;
class Notifier;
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

    // Days the chart shows.
    static constexpr int kChartDays = 30;

signals:
    void generateApiRequested();
    void testAllApisRequested();
    // A refresh from the menu has filled the list.
    void listRefreshed();

public slots:
    void addProject();                       // "新增"
    void modifyProject();                    // "修改"
    void refreshList();                      // "刷新项目表"
    void removeProject();                    // "删除项目": asks, then removes
    void showMenu(const QPoint& listPos);    // right-click in the list
    // The count columns of every row and the chart, from the counts now.
    void refreshCounts();

private:
    // A row of the list: the record and the tooltip of its "数据" cell.
    struct ListedRow {
        ProjectRecord record;
        QString dataSummary;
    };
    void rowSelected(QTreeWidgetItem* current);
    void showRows(const std::vector<ListedRow>& rows);
    std::vector<ListedRow> readRows();
    // The selected row, or nullptr (a current row that is not selected
    // does not count).
    QTreeWidgetItem* selectedItem() const;
    // The project's data as stored now (a copy, read under storeLock).
    Bytes storedData(const Text& id);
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
    QTimer* countsTimer_;
    std::thread refreshThread_;  // the last menu refresh; window thread only
    bool writable_ = true;
    Text notWritableMessage_;
    // Set while the list re-selects a row after a refresh: the boxes keep
    // what the publisher typed.
    bool restoringSelection_ = false;
};

}  // namespace velmora
