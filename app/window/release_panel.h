#pragma once
// The page "发布历史" of the project tab: the releases of the project
// selected in the list ("列表_发布历史": number, state, version, the checks
// and downloads each release answered, time, size and SHA-256), the share
// box "编辑框_发布比例" and the buttons that start a staged release with the
// values typed in the tab's boxes (as 修改 takes them), widen, complete or
// abort it, and roll back to the former release chosen in the history after
// a question.
//
// Every action runs on the tab's worker (ChangeRunner): an update file is
// read and digested there, the history and the table are saved there, and
// the staged releases that the running server answers are swapped in with
// the table, so that a query sees the change as soon as it is saved. While
// another program holds the table every action is refused with the lock
// message.
//
// Window thread only.
#include <QString>
#include <QWidget>
#include <functional>

#include "app/project_change.h"
#include "platform/text.h"
#include "projects/release_book.h"
#include "service/release_counts.h"

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace velmora {

class ChangeRunner;
class Notifier;
class UpdateService;

class ReleasePanel : public QWidget {
    Q_OBJECT
public:
    // The tab's boxes that a staged release takes its values from.
    struct ValueBoxes {
        QLineEdit* name;
        QLineEdit* flag;
        QLineEdit* version;
        QLineEdit* address;
        QLineEdit* path;
    };
    ReleasePanel(UpdateService& service, Notifier& notifier, ChangeRunner& runner, ValueBoxes boxes,
                 std::string databasePath, QWidget* parent = nullptr);

    // The project whose releases are shown: its ID and name; empty: none.
    void showProject(const QString& id, const QString& name);
    // Reads the history from its file again and lists it.
    void refresh();
    // The count columns, from the counts now.
    void refreshCounts();
    // False: another program holds the table; every action says `whyNot`.
    void setTableWritable(bool writable, const Text& whyNot);
    // Buttons as a change under way allows.
    void setBusy(bool busy);

    // Told when an action put a release into the table (complete, rollback):
    // the project's ID and the values its row now shows.
    using TableChanged = std::function<void(const QString& id, const ReleaseValues& values)>;
    void setTableChangedHook(TableChanged hook) { tableChanged_ = std::move(hook); }

public slots:
    void startStaged();    // "分阶段发布"
    void widenStaged();    // "扩大发布"
    void completeStaged(); // "完成发布"
    void abortStaged();    // "中止发布"
    void rollBack();       // "回滚到所选": asks, then rolls back

private:
    // False (with a message when it is the publisher's to fix) while a
    // change runs, no project is selected or the table is not ours.
    bool mayAct();
    // The share box as typed, or a message and nullopt.
    std::optional<int> typedPercent();
    void run(ProjectChangeRequest request, ReleaseAction action, const std::string& pathBox = {});
    void showResult(ReleaseAction action, const QString& id, const Text& name, const std::string& pathBox,
                    ProjectChangeResult& result);
    void rollBackConfirmed(const QString& id, const Text& name, uint64_t release);
    std::vector<ReleaseCountRow> counts() const;

    UpdateService& service_;
    Notifier& notifier_;
    ChangeRunner& runner_;
    ValueBoxes boxes_;
    const std::string databasePath_;
    QTreeWidget* list_;
    QLineEdit* percent_;
    QPushButton* startButton_;
    QPushButton* widenButton_;
    QPushButton* completeButton_;
    QPushButton* abortButton_;
    QPushButton* rollbackButton_;
    QString id_;    // the project shown
    QString name_;
    bool writable_ = true;
    Text notWritableMessage_;
    TableChanged tableChanged_;
};

}  // namespace velmora
