/*
 * Lists one project's release history from the release files beside the table and sends
 * staged-release actions to the tab's worker. refresh reads the book, lists the staged release
 * first and then the history newest first, and then has refreshCounts fill the check and download
 * columns. Those columns merge the counts file with this process's live counters, taking the
 * larger of each. Each button passes mayAct and any needed percent and box checks, then builds a
 * release-kind ProjectChangeRequest for the ChangeRunner. showResult reports each outcome; after a
 * successful complete or rollback it also calls the table hook.
 */
#include "app/window/release_panel.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "app/project_form.h"
#include "app/release_command.h"
#include "app/release_messages.h"
#include "app/window/change_runner.h"
#include "app/window/gbk_qt.h"
#include "app/window/message_notifier.h"
#include "app/window/window_widgets.h"
#include "config/notifier.h"
#include "projects/release_files.h"
#include "service/update_service.h"

namespace velmora {
namespace {

// The counts stand early: what a staged release got is what the publisher
// looks at before widening it.
enum Column { kNumber, kState, kVersion, kChecks, kDownloads, kTime, kSize, kSha256, kColumns };

// What a row of the history is; kept in the row's first cell.
enum class RowKind { Staged, Current, Former };
// The number is kept as a qulonglong and the kind as an int in the first cell, so refresh and
// rollBack read them back without parsing the shown text.
constexpr int kNumberRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;

// The digest shows this many hex digits; the tooltip has all of them.
constexpr int kShortDigest = 12;

// Appends a top-level row, so the order of calls in refresh is the order on screen. The check and
// download cells stay empty until refreshCounts fills them.
QTreeWidgetItem* addRow(QTreeWidget* list, const Release& r, RowKind kind, const QString& state) {
    auto* item = new QTreeWidgetItem(list);
    item->setText(kNumber, QString::number(r.number));
    item->setData(kNumber, kNumberRole, QVariant::fromValue<qulonglong>(r.number));
    item->setData(kNumber, kKindRole, static_cast<int>(kind));
    item->setText(kState, state);
    item->setText(kVersion, fromGbk(r.values.version));
    // fromSecsSinceEpoch gives local time, so the cell shows the publisher's clock to the minute
    // and the tooltip adds seconds.
    const QDateTime time = QDateTime::fromSecsSinceEpoch(r.time);
    item->setText(kTime, time.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    item->setToolTip(kTime, time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    item->setText(kSize, QString::number(r.values.size));
    const QString digest = QString::fromStdString(r.values.sha256);
    // A full hex SHA-256 has 64 digits, so the cell shows the first 12 and the tooltip keeps all
    // 64.
    item->setText(kSha256, digest.left(kShortDigest));
    item->setToolTip(kSha256, digest);
    // The texts a client gets, for a look before a rollback.
    const QString values = QStringLiteral("是否更新: %1\n最新版本号: %2\n更新地址: %3")
                               .arg(fromGbk(r.values.flag), fromGbk(r.values.version), fromGbk(r.values.address));
    // The three leftmost cells share the client texts, so hovering near the row's start shows
    // them.
    for (int c : {kNumber, kState, kVersion}) item->setToolTip(c, values);
    return item;
}

}  // namespace

ReleasePanel::ReleasePanel(UpdateService& service, Notifier& notifier, ChangeRunner& runner, ValueBoxes boxes,
                           std::string databasePath, QWidget* parent)
    : QWidget(parent),
      service_(service),
      notifier_(notifier),
      runner_(runner),
      boxes_(boxes),
      databasePath_(std::move(databasePath)) {
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("列表_发布历史"));
    list_->setColumnCount(kColumns);
    list_->setHeaderLabels({QStringLiteral("发布号"), QStringLiteral("状态"), QStringLiteral("版本号"),
                            QStringLiteral("检查"), QStringLiteral("下载"), QStringLiteral("时间"),
                            QStringLiteral("大小"), QStringLiteral("SHA-256")});
    // The widths follow the Column order, and the array is sized kColumns, so adding a column also
    // needs a width here.
    const int widths[kColumns] = {44, 76, 56, 44, 44, 120, 60, 100};
    for (int c = 0; c < kColumns; ++c) list_->setColumnWidth(c, widths[c]);
    // The last column keeps its set width instead of filling the rest, so a wide panel leaves
    // space after SHA-256 rather than widening it.
    list_->header()->setStretchLastSection(false);
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    // Only one row can be selected, which matches rollBack reading just the first selected item
    // and refresh restoring one.
    list_->setSelectionMode(QAbstractItemView::SingleSelection);

    percent_ = makeEditBox(this, "编辑框_发布比例");
    percent_->setPlaceholderText(QStringLiteral("1-100"));
    percent_->setMaximumWidth(40);
    startButton_ = makeButton(this, "按钮_分阶段发布", "分阶段发布");
    widenButton_ = makeButton(this, "按钮_扩大发布", "扩大发布");
    completeButton_ = makeButton(this, "按钮_完成发布", "完成发布");
    abortButton_ = makeButton(this, "按钮_中止发布", "中止发布");
    rollbackButton_ = makeButton(this, "按钮_回滚发布", "回滚到所选");
    startButton_->setToolTip(QStringLiteral("把上方各框中的值(与\"修改\"的取法相同)先发给这一比例的客户端"));
    widenButton_->setToolTip(QStringLiteral("把进行中的分阶段发布改为发给这一比例的客户端"));
    completeButton_->setToolTip(QStringLiteral("进行中的分阶段发布成为当前发布,所有客户端都得到它"));
    abortButton_->setToolTip(QStringLiteral("所有客户端重新得到当前发布"));
    rollbackButton_->setToolTip(QStringLiteral("让发布历史中选中的以前的发布重新成为当前发布"));

    // The buttons stand in one column beside the list, so that the list
    // keeps the width for its columns.
    auto* share = new QHBoxLayout;
    share->addWidget(new QLabel(QStringLiteral("比例(%)"), this));
    share->addWidget(percent_);
    auto* controls = new QVBoxLayout;
    controls->setSpacing(2);
    controls->addLayout(share);
    for (QPushButton* b : {startButton_, widenButton_, completeButton_, abortButton_, rollbackButton_}) {
        controls->addWidget(b);
    }
    controls->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(list_, 1);
    layout->addLayout(controls);

    connect(startButton_, &QPushButton::clicked, this, &ReleasePanel::startStaged);
    connect(widenButton_, &QPushButton::clicked, this, &ReleasePanel::widenStaged);
    connect(completeButton_, &QPushButton::clicked, this, &ReleasePanel::completeStaged);
    connect(abortButton_, &QPushButton::clicked, this, &ReleasePanel::abortStaged);
    connect(rollbackButton_, &QPushButton::clicked, this, &ReleasePanel::rollBack);
}

void ReleasePanel::showProject(const QString& id, const QString& name) {
    // The same ID and name do not reread the file; after a change to the same project, callers
    // must call refresh directly.
    if (id == id_ && name == name_) return;
    id_ = id;
    name_ = name;
    refresh();
}

// Only stored here; mayAct checks it at click time, and the buttons stay enabled.
void ReleasePanel::setTableWritable(bool writable, const Text& whyNot) {
    writable_ = writable;
    notWritableMessage_ = whyNot;
}

// Only the five buttons change; the percent box stays editable while a change runs.
void ReleasePanel::setBusy(bool busy) {
    for (QPushButton* b : {startButton_, widenButton_, completeButton_, abortButton_, rollbackButton_}) {
        b->setEnabled(!busy);
    }
}

void ReleasePanel::refresh() {
    // The selected release stays selected when it is still listed.
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    // The number is taken before clear() deletes the items. With nothing selected, the QVariant is
    // invalid and never matches a row.
    const QVariant was = selected.isEmpty() ? QVariant() : selected.first()->data(kNumber, kNumberRole);
    list_->clear();
    // With no name, the list stays empty and refreshCounts is not reached.
    if (name_.isEmpty()) return;
    // A small text file, read whole: the window thread may.
    std::string why;
    ReleaseBook book;
    // If the files cannot be opened or read, the book stays empty, the lookup below finds nothing
    // and the list stays empty.
    if (std::unique_ptr<ReleaseFiles> files = ReleaseFiles::openBeside(databasePath_, &why)) {
        files->readBook(&book, &why);
    }
    // The book is keyed by the GBK form of the name, so the Qt name is converted before the
    // lookup.
    auto it = book.projects.find(toGbk(name_));
    if (it == book.projects.end()) return;
    const ProjectReleases& p = it->second;
    if (p.staged) {
        addRow(list_, p.staged->release, RowKind::Staged,
               QStringLiteral("分阶段 %1%").arg(p.staged->percent));
    }
    // Counting down with i-- > 0 stops at zero for the unsigned index. The last entry is current.
    // Example: with three entries, row 2 is 当前 and rows 1 and 0 are 以前; an empty history adds no
    // rows.
    for (size_t i = p.history.size(); i-- > 0;) {
        const bool current = i + 1 == p.history.size();
        addRow(list_, p.history[i], current ? RowKind::Current : RowKind::Former,
               current ? QStringLiteral("当前") : QStringLiteral("以前"));
    }
    // setCurrentItem selects the matching row under single selection. If the release is gone,
    // nothing is selected.
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        if (was.isValid() && item->data(kNumber, kNumberRole) == was) list_->setCurrentItem(item);
    }
    refreshCounts();
}

std::vector<ReleaseCountRow> ReleasePanel::counts() const {
    // This process counts what its own server answers, going on from the
    // file's counts at its start; every process adds its counts to the
    // file beside the table now and then. Until this process's next save
    // its own counts can be the newer, afterwards the file's (which adds a
    // server's of another process): the larger of the two is shown.
    std::map<ReleaseKey, ReleaseCountRow> merged;
    // A missing or unreadable file gives nullopt, and only the live counters are shown.
    if (std::optional<std::vector<ReleaseCountRow>> saved = readReleaseCounts(databasePath_)) {
        // Rows share a (project, release) key, so if the file lists a key twice, the later row
        // wins.
        for (const ReleaseCountRow& r : *saved) merged[{r.project, r.release}] = r;
    }
    for (const ReleaseCountRow& r : service_.releaseCounts.snapshot()) {
        // try_emplace adds the live row when the file lacks the key. Otherwise checks and
        // downloads are each maxed on their own. Example: file 150 checks and 10 downloads, live
        // 120 and 12, shows 150 and 12.
        ReleaseCountRow& row = merged.try_emplace({r.project, r.release}, r).first->second;
        row.checks = std::max(row.checks, r.checks);
        row.downloads = std::max(row.downloads, r.downloads);
    }
    std::vector<ReleaseCountRow> out;
    // The map is ordered by key, so the rows come out sorted by project, then release.
    for (auto& [key, row] : merged) out.push_back(std::move(row));
    return out;
}

void ReleasePanel::refreshCounts() {
    // An empty list skips reading the counts file.
    if (list_->topLevelItemCount() == 0) return;
    const Text name = toGbk(name_);
    std::map<uint64_t, ReleaseCountRow> byRelease;
    for (const ReleaseCountRow& r : counts()) {
        // counts() covers every project; only rows whose GBK name matches the shown project are
        // kept.
        if (r.project == name) byRelease[r.release] = r;
    }
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = list_->topLevelItem(i);
        auto it = byRelease.find(item->data(kNumber, kNumberRole).toULongLong());
        // A release with no counts row shows 0 in both columns.
        item->setText(kChecks, QString::number(it == byRelease.end() ? 0 : it->second.checks));
        item->setText(kDownloads, QString::number(it == byRelease.end() ? 0 : it->second.downloads));
    }
}

bool ReleasePanel::mayAct() {
    // A running change refuses silently; the other two refusals tell the publisher why.
    if (runner_.busy()) return false;
    if (id_.isEmpty()) {
        notifier_.showMessage(noProjectSelectedMessage());
        return false;
    }
    if (!writable_) {
        notifier_.showMessage(notWritableMessage_);
        return false;
    }
    return true;
}

std::optional<int> ReleasePanel::typedPercent() {
    std::optional<int> percent = percentOf(percent_->text().trimmed().toStdString());
    if (!percent) notifier_.showMessage(badPercentMessage());
    return percent;
}

void ReleasePanel::startStaged() {
    if (!mayAct()) return;
    const std::optional<int> percent = typedPercent();
    if (!percent) return;
    // The name, flag, version and address boxes are checked together; only the checked texts go
    // into the request.
    const CheckedTexts checked =
        checkProjectBoxes({boxes_.name->text().toStdString(), boxes_.flag->text().toStdString(),
                           boxes_.version->text().toStdString(), boxes_.address->text().toStdString()});
    if (!checked.ok) {
        notifier_.showMessage(checked.message);
        return;
    }
    // The path text feeds both the update data and run, so a failed read can name the file in its
    // message.
    const std::string pathBox = boxes_.path->text().toStdString();
    ProjectChangeRequest request;
    request.change.flag = checked.texts.flag;
    request.change.version = checked.texts.version;
    request.change.address = checked.texts.address;
    request.change.data = modifyDataFromPathBox(pathBox);
    request.release.percent = *percent;
    // Start is the only action that carries values and update data; widen sends only the percent.
    run(std::move(request), ReleaseAction::Start, pathBox);
}

void ReleasePanel::widenStaged() {
    if (!mayAct()) return;
    const std::optional<int> percent = typedPercent();
    if (!percent) return;
    ProjectChangeRequest request;
    request.release.percent = *percent;
    run(std::move(request), ReleaseAction::Widen);
}

void ReleasePanel::completeStaged() {
    if (!mayAct()) return;
    // The empty request gets its kind, ID and action in run.
    run({}, ReleaseAction::Complete);
}

void ReleasePanel::abortStaged() {
    if (!mayAct()) return;
    run({}, ReleaseAction::Abort);
}

void ReleasePanel::rollBack() {
    if (!mayAct()) return;
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    const QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.first();
    // With no selection, the kind defaults to Staged, so one test refuses both an empty selection
    // and the staged row.
    const auto kind = item ? static_cast<RowKind>(item->data(kNumber, kKindRole).toInt()) : RowKind::Staged;
    if (!item || kind == RowKind::Staged) {
        notifier_.showMessage(noReleaseSelectedMessage());
        return;
    }
    if (kind == RowKind::Current) {
        notifier_.showMessage(rollbackToCurrentMessage());
        return;
    }
    Release release;
    // Only the number and version are taken from the row; the version is used just for the
    // question's text.
    release.number = item->data(kNumber, kNumberRole).toULongLong();
    release.values.version = toGbk(item->text(kVersion));
    // The ID and name are copied now, so switching projects while the question is open still rolls
    // back the one asked about.
    const QString id = id_;
    const Text name = toGbk(name_);
    QMessageBox* box =
        openMessageBox(this, fromGbk(rollbackQuestion(name, release)), QMessageBox::Yes | QMessageBox::No);
    box->setObjectName(QStringLiteral("回滚发布_确认"));
    box->setDefaultButton(QMessageBox::No);
    // finished fires however the box closes; only Yes goes on.
    connect(box, &QMessageBox::finished, this, [this, box, id, name, number = release.number] {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) rollBackConfirmed(id, name, number);
    });
}

void ReleasePanel::rollBackConfirmed(const QString& id, const Text& name, uint64_t release) {
    // A change started while the question was open goes first.
    runner_.finish();
    ProjectChangeRequest request;
    request.id = toGbk(id);
    request.release.toRelease = release;
    request.kind = ProjectChangeRequest::Kind::Release;
    request.release.action = ReleaseAction::Rollback;
    // The rollback passes an empty path, because no update file is read.
    runner_.start(std::move(request), [this, id, name](ProjectChangeResult& result) {
        showResult(ReleaseAction::Rollback, id, name, {}, result);
    });
}

// The current ID and name are copied into the callback, so the result is reported for the project
// the action started on.
void ReleasePanel::run(ProjectChangeRequest request, ReleaseAction action, const std::string& pathBox) {
    request.kind = ProjectChangeRequest::Kind::Release;
    request.id = toGbk(id_);
    request.release.action = action;
    const QString id = id_;
    const Text name = toGbk(name_);
    runner_.start(std::move(request), [this, action, id, name, pathBox](ProjectChangeResult& result) {
        showResult(action, id, name, pathBox, result);
    });
}

void ReleasePanel::showResult(ReleaseAction action, const QString& id, const Text& name, const std::string& pathBox,
                              ProjectChangeResult& result) {
    // An unreadable update file gets a message naming the path box's text; any other failure shows
    // the outcome's own message.
    if (!result.outcome.ok()) {
        notifier_.showMessage(result.outcome.status == EditStatus::FileUnreadable
                                  ? unreadableUpdateFileMessage(pathBox, /*adding=*/false)
                                  : result.outcome.message);
        return;
    }
    // With no release in the result, nothing is reported.
    if (!result.release) return;
    notifier_.showMessage(releaseResultMessage(action, name, *result.release));
    // Only complete and rollback change the project's table row; the hook is skipped when unset or
    // when the release result is not ok.
    const bool intoTable = action == ReleaseAction::Complete || action == ReleaseAction::Rollback;
    if (result.release->ok() && intoTable && tableChanged_) tableChanged_(id, result.release->release.values);
    // The tab lists the history anew once the change is over.
}

}  // namespace velmora
