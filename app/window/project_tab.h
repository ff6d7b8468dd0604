#pragma once
// The tab "项目管理": the project list, four entry boxes and the update-file
// path box, "新增" and "修改", the context menu "项目管理菜单" and the
// balloon tips of the entry boxes.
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
class QTreeWidget;
class QTreeWidgetItem;

namespace velmora {

class BalloonTips;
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
    // False: another program holds the table; adding and modifying are off.
    void setTableWritable(bool writable);

    QMenu& menu() { return *menu_; }

signals:
    void generateApiRequested();
    void testAllApisRequested();
    // A refresh from the menu has filled the list.
    void listRefreshed();

public slots:
    void addProject();                       // "新增"
    void modifyProject();                    // "修改"
    void refreshList();                      // "刷新项目表"
    void showMenu(const QPoint& listPos);    // right-click in the list

private:
    void rowSelected(QTreeWidgetItem* current);
    void showRows(const std::vector<ProjectRecord>& rows);
    std::vector<ProjectRecord> readRows();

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
    BalloonTips* tips_;
    std::thread refreshThread_;  // the last menu refresh; window thread only
};

}  // namespace velmora
