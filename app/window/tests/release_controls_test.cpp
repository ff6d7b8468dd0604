// The release controls of the project tab: a staged release started with
// the typed values, widened, completed and aborted, a rollback after a
// question, the refusals (each leaving table and history byte for byte as
// they were), the lock refusal, and a server started from the window that
// answers the staged release to the chosen clients only and the rolled-back
// file byte for byte, each answer counted on the release it came from; the
// counts of a window-started server outlive the window and add up with
// another process's in the file beside the table.
#include <QMessageBox>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>
#include <map>
#include <set>

#include "app/window/project_tab.h"
#include "app/window/release_panel.h"
#include "app/window/tests/window_fixture.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/release_files.h"
#include "service/release_choice.h"
#include "service/release_counts_saver.h"
#include "service/update_service.h"
#include "store/mem_database.h"
#include "test_support/test_client.h"

namespace velmora {

class ReleaseControlsTest : public QObject {
    Q_OBJECT

private:
    // A project's values as the table or a client has them (UTF-8 texts).
    struct Values {
        std::string flag, version, address, data;
        bool operator==(const Values&) const = default;
    };

    static std::string fileBytes(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static QString writeFile(WindowFixture& f, const char* name, const std::string& bytes) {
        const auto path = f.root() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return QString::fromStdString(path.string());
    }
    static std::filesystem::path tablePath() { return projectTableFile().str(); }
    static std::filesystem::path bookPath() { return ReleaseFiles::bookNameFor(projectTableFile().str()); }
    // What a refusal must leave alone.
    static std::string filesNow() { return fileBytes(tablePath()) + '|' + fileBytes(bookPath()); }

    // The project's values in the table's file.
    static Values onDisk(const char* name) {
        MemDatabase db;
        if (!db.open(projectTableFile(), {}) || !db.find(name, 2)) return {};
        return {gbkToUtf8(db.getValue(3)), gbkToUtf8(db.getValue(4)), gbkToUtf8(db.getValue(5)), db.getValue(6)};
    }

    static void enter(WindowFixture& f, const Values& v, const QString& path) {
        f.type("编辑框_是否更新", QString::fromStdString(v.flag));
        f.type("编辑框_最新版本号", QString::fromStdString(v.version));
        f.type("编辑框_更新地址", QString::fromStdString(v.address));
        f.type("编辑框_更新文件路径", path);
    }
    // Adds `name` with `v` (its data from `path`) and selects its row.
    static void addProject(WindowFixture& f, const char* name, const Values& v, const QString& path) {
        f.type("编辑框_项目名称", QString::fromUtf8(name));
        enter(f, v, path);
        QVERIFY(f.press("按钮_新增项目"));
        f.takeMessages();
        auto* list = f.find<QTreeWidget>("超级列表框1");
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->text(1) == QString::fromUtf8(name)) list->setCurrentItem(list->topLevelItem(i));
        }
    }

    // The history list: number, state and version of each row, top down.
    static QStringList historyRows(WindowFixture& f) {
        auto* list = f.find<QTreeWidget>("列表_发布历史");
        QStringList rows;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = list->topLevelItem(i);
            rows << item->text(0) + ' ' + item->text(1) + ' ' + item->text(2);
        }
        return rows;
    }
    static void selectRelease(WindowFixture& f, const QString& number) {
        auto* list = f.find<QTreeWidget>("列表_发布历史");
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->text(0) == number) list->setCurrentItem(list->topLevelItem(i));
        }
    }
    // Presses a release button with the share box set to `percent`; the
    // messages it gave.
    static QStringList act(WindowFixture& f, const char* button, const QString& percent = {}) {
        if (!percent.isNull()) f.type("编辑框_发布比例", percent);
        if (!f.press(button)) return {QStringLiteral("(the change never ended)")};
        return f.takeMessages();
    }
    // The staged release the window's server answers now: percent and
    // version, or nothing.
    static QString servedStaged(WindowFixture& f, const char* name) {
        std::lock_guard<Lock> hold(f.service().storeLock);
        const StagedAnswer* s = f.service().staged ? f.service().staged->findStaged(name) : nullptr;
        return s ? QStringLiteral("%1% %2").arg(s->percent).arg(QString::fromStdString(s->version)) : QString();
    }

    // Answers the rollback question with `button`.
    static void answerRollback(WindowFixture& f, QMessageBox::StandardButton button, const QString& startsWith) {
        f.button("按钮_回滚发布")->click();
        QMessageBox* question = nullptr;
        QTRY_VERIFY((question = f.window().findChild<QMessageBox*>(QStringLiteral("回滚发布_确认"))));
        QVERIFY2(question->text().startsWith(startsWith), qPrintable(question->text()));
        question->button(button)->click();
        QCoreApplication::processEvents();
        QVERIFY(f.waitForChange());
    }

    const Values old_{"1", "1.0", "http://dl/1.0", std::string("OLD\0zip\xff", 8)};
    const Values next_{"2", "2.0", "http://dl/2.0", std::string(70000, 'Z') + std::string("\0NEW", 4)};

private slots:
    // The controls keep the window's names and texts; the releases sit on a
    // page beside the chart, which stays the first page.
    void theControlsAreThereWithTheirTexts() {
        WindowFixture f;
        const std::pair<const char*, const char*> buttons[] = {
            {"按钮_分阶段发布", "分阶段发布"}, {"按钮_扩大发布", "扩大发布"}, {"按钮_完成发布", "完成发布"},
            {"按钮_中止发布", "中止发布"},     {"按钮_回滚发布", "回滚到所选"},
        };
        for (const auto& [name, text] : buttons) QCOMPARE(f.button(name)->text(), QString::fromUtf8(text));
        QVERIFY(f.edit("编辑框_发布比例"));
        QTabWidget& details = f.window().projectTab().details();
        QCOMPARE(details.tabText(0), QStringLiteral("每日统计"));
        QCOMPARE(details.tabText(1), QStringLiteral("发布历史"));
        QCOMPARE(details.currentIndex(), 0);
        QCOMPARE(f.find<QTreeWidget>("列表_发布历史")->headerItem()->text(7), QStringLiteral("SHA-256"));
    }

    // A staged release from the typed values: started, widened, aborted,
    // started again and completed; each step saved at once, answered by the
    // service at once and listed in the history.
    void aStagedReleaseGoesThroughItsSteps() {
        WindowFixture f;
        const QString oldFile = writeFile(f, "old.bin", old_.data);
        const QString nextFile = writeFile(f, "next.bin", next_.data);
        addProject(f, "demo", old_, oldFile);
        QCOMPARE(historyRows(f), QStringList{QStringLiteral("1 当前 1.0")});
        enter(f, next_, nextFile);

        struct Step {
            const char* button;
            const char* percent;  // nullptr: the box as it is
            const char* says;     // the start of the message
            QStringList history;
            QString served;       // the staged release answered
            const Values* table;  // the table's values after the step
        };
        const Step steps[] = {
            {"按钮_分阶段发布", "10", "已开始项目\"demo\"的分阶段发布 #2 (版本 2.0),发给 10% 的客户端",
             {"2 分阶段 10% 2.0", "1 当前 1.0"}, "10% 2.0", &old_},
            {"按钮_扩大发布", "50", "项目\"demo\"的分阶段发布 #2 (版本 2.0)现在发给 50% 的客户端(原为 10%)",
             {"2 分阶段 50% 2.0", "1 当前 1.0"}, "50% 2.0", &old_},
            {"按钮_中止发布", nullptr, "已中止项目\"demo\"的分阶段发布 #2 (版本 2.0),发给 50% 的客户端",
             {"1 当前 1.0"}, "", &old_},
            {"按钮_分阶段发布", "20", "已开始项目\"demo\"的分阶段发布 #3 (版本 2.0),发给 20% 的客户端",
             {"3 分阶段 20% 2.0", "1 当前 1.0"}, "20% 2.0", &old_},
            {"按钮_完成发布", nullptr, "项目\"demo\"的分阶段发布 #3 (版本 2.0)已完成",
             {"3 当前 2.0", "1 以前 1.0"}, "", &next_},
        };
        for (const Step& s : steps) {
            const QStringList said = act(f, s.button, s.percent ? QString::fromUtf8(s.percent) : QString());
            QCOMPARE(said.size(), 1);
            QVERIFY2(said[0].startsWith(QString::fromUtf8(s.says)), qPrintable(said[0]));
            QCOMPARE(historyRows(f), s.history);
            QCOMPARE(servedStaged(f, "demo"), s.served);
            QVERIFY(onDisk("demo") == *s.table);
        }
        // The list's row shows the completed release, and so do the boxes.
        auto* list = f.find<QTreeWidget>("超级列表框1");
        QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("2.0"));
        QCOMPARE(list->topLevelItem(0)->text(5), QStringLiteral("有"));
        QCOMPARE(f.text("编辑框_最新版本号"), QStringLiteral("2.0"));
        // The history and the staged state outlive the window.
        f.restart();
        f.find<QTreeWidget>("超级列表框1")->setCurrentItem(f.find<QTreeWidget>("超级列表框1")->topLevelItem(0));
        QCOMPARE(historyRows(f), (QStringList{"3 当前 2.0", "1 以前 1.0"}));
    }

    // A rollback asks first; "No" changes nothing, "Yes" makes the former
    // release current with its file byte for byte.
    void aRollbackAsksAndBringsTheFormerReleaseBack() {
        WindowFixture f;
        addProject(f, "demo", old_, writeFile(f, "old.bin", old_.data));
        enter(f, next_, writeFile(f, "next.bin", next_.data));
        QVERIFY(f.press("按钮_修改项目"));
        f.takeMessages();
        QCOMPARE(historyRows(f), (QStringList{"2 当前 2.0", "1 以前 1.0"}));
        // The file the rollback needs is kept beside the table; the one
        // the publisher loaded may be gone by then.
        std::filesystem::remove(f.root() / "old.bin");

        selectRelease(f, QStringLiteral("1"));
        const std::string before = filesNow();
        answerRollback(f, QMessageBox::No, QStringLiteral("确定将项目\"demo\"回滚到发布 #1 (版本 1.0)吗"));
        QCOMPARE(filesNow(), before);
        QCOMPARE(f.takeMessages(), QStringList());

        selectRelease(f, QStringLiteral("1"));
        answerRollback(f, QMessageBox::Yes, QStringLiteral("确定将项目\"demo\"回滚到发布 #1"));
        QCOMPARE(f.takeMessages(), QStringList{QStringLiteral("项目\"demo\"已回滚到发布 #1 (版本 1.0),所有客户端立即得到它")});
        QVERIFY(onDisk("demo") == old_);
        QCOMPARE(historyRows(f), (QStringList{"3 当前 1.0", "2 以前 2.0", "1 以前 1.0"}));
        auto* list = f.find<QTreeWidget>("超级列表框1");
        QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("1.0"));
        {
            std::lock_guard<Lock> hold(f.service().storeLock);
            MemDatabase& store = f.service().projectStore;
            QVERIFY(store.find("demo", 2));
            QVERIFY(store.getValue(6) == old_.data);
        }
    }

    // Bad input is refused with a message that says what is wrong, and
    // neither the table nor the history changes.
    void refusalsSayWhyAndChangeNothing() {
        WindowFixture f;
        addProject(f, "demo", old_, writeFile(f, "old.bin", old_.data));
        // A former release (#1) to roll back to; #2 is current.
        enter(f, next_, writeFile(f, "next.bin", next_.data));
        QVERIFY(f.press("按钮_修改项目"));
        f.takeMessages();
        const Values third{"3", "3.0", "http://dl/3.0", "THIRD"};
        const QString thirdFile = writeFile(f, "third.bin", third.data);

        struct Case {
            const char* what;
            const char* staged;   // a staged release of `third` under way first at this percent, or none
            const char* button;
            const char* percent;  // the share box; nullptr: as it is
            const Values* typed;  // the boxes; nullptr: `third`
            const char* path;     // the path box; nullptr: third.bin
            const char* release;  // the history row selected ("staged": the top one), or none
            bool asks;            // a rollback that asks first and is refused after "Yes"
            QString says;         // the start of the message
        };
        const QString badShare = QStringLiteral("发布比例必须是 1 到 100 之间的整数");
        const QString noStaged = QStringLiteral("项目\"demo\"没有进行中的分阶段发布");
        const QString underWay = QStringLiteral("项目\"demo\"已有进行中的分阶段发布 #N (版本 3.0),发给 10% 的客户端;");
        const Case cases[] = {
            {"a share of 0", nullptr, "按钮_分阶段发布", "0", nullptr, nullptr, nullptr, false, badShare},
            {"a share of 101", nullptr, "按钮_分阶段发布", "101", nullptr, nullptr, nullptr, false, badShare},
            {"a share that is no number", nullptr, "按钮_分阶段发布", "5%", nullptr, nullptr, nullptr, false, badShare},
            {"no share", nullptr, "按钮_分阶段发布", "", nullptr, nullptr, nullptr, false, badShare},
            {"widening to 0", "10", "按钮_扩大发布", "0", nullptr, nullptr, nullptr, false, badShare},
            {"an update file that cannot be read", nullptr, "按钮_分阶段发布", "10", nullptr, "/no/such/file.zip",
             nullptr, false, QStringLiteral("更新文件无法读取,项目未修改:/no/such/file.zip")},
            {"the current release's values", nullptr, "按钮_分阶段发布", "10", &next_, "有", nullptr, false,
             QStringLiteral("新的值与项目\"demo\"的当前发布完全相同")},
            {"a second staged release", "10", "按钮_分阶段发布", "30", nullptr, nullptr, nullptr, false,
             underWay + QStringLiteral("请先扩大、完成或中止它")},
            {"widening none", nullptr, "按钮_扩大发布", "30", nullptr, nullptr, nullptr, false, noStaged},
            {"completing none", nullptr, "按钮_完成发布", nullptr, nullptr, nullptr, nullptr, false, noStaged},
            {"aborting none", nullptr, "按钮_中止发布", nullptr, nullptr, nullptr, nullptr, false, noStaged},
            {"a rollback without a chosen release", nullptr, "按钮_回滚发布", nullptr, nullptr, nullptr, nullptr,
             false, QStringLiteral("请先在发布历史中选择要回滚到的发布")},
            {"a rollback to the current release", nullptr, "按钮_回滚发布", nullptr, nullptr, nullptr, "2", false,
             QStringLiteral("所选的发布就是当前发布")},
            {"a rollback to the staged release", "10", "按钮_回滚发布", nullptr, nullptr, nullptr, "staged", false,
             QStringLiteral("请先在发布历史中选择要回滚到的发布")},
            {"a rollback while a staged release is under way", "10", "按钮_回滚发布", nullptr, nullptr, nullptr, "1",
             true, underWay + QStringLiteral("请先中止它,再回滚")},
        };
        for (const Case& c : cases) {
            enter(f, third, thirdFile);
            if (c.staged) QCOMPARE(act(f, "按钮_分阶段发布", QString::fromUtf8(c.staged)).size(), 1);
            if (c.typed) enter(f, *c.typed, thirdFile);
            if (c.path) f.type("编辑框_更新文件路径", QString::fromUtf8(c.path));
            f.find<QTreeWidget>("列表_发布历史")->setCurrentItem(nullptr);
            if (c.release && std::string_view(c.release) == "staged") {
                f.find<QTreeWidget>("列表_发布历史")->setCurrentItem(f.find<QTreeWidget>("列表_发布历史")->topLevelItem(0));
            } else if (c.release) {
                selectRelease(f, QString::fromUtf8(c.release));
            }
            const std::string before = filesNow();
            QStringList said;
            if (c.asks) {
                answerRollback(f, QMessageBox::Yes, QStringLiteral("确定将项目\"demo\"回滚到发布 #1"));
                said = f.takeMessages();
            } else {
                said = act(f, c.button, c.percent ? QString::fromUtf8(c.percent) : QString());
            }
            // Every staged release takes a new number: the message's is not compared.
            if (said.size() == 1) said[0].replace(QRegularExpression(QStringLiteral("#\\d+")), QStringLiteral("#N"));
            QVERIFY2(said.size() == 1 && said[0].startsWith(c.says),
                     qPrintable(QString::fromUtf8(c.what) + ": " + said.join('|')));
            QVERIFY2(filesNow() == before, c.what);
            QVERIFY(onDisk("demo") == next_);
            if (c.staged) QCOMPARE(act(f, "按钮_中止发布").size(), 1);
        }
    }

    // Without a project chosen every control says so; while another program
    // holds the table every control is refused with the lock message the
    // window gave at its start, and nothing changes.
    void withoutAProjectOrTheTableEveryActionIsRefused() {
        WindowFixture f;
        addProject(f, "demo", old_, writeFile(f, "old.bin", old_.data));
        const char* buttons[] = {"按钮_分阶段发布", "按钮_扩大发布", "按钮_完成发布", "按钮_中止发布", "按钮_回滚发布"};
        f.find<QTreeWidget>("超级列表框1")->setCurrentItem(nullptr);
        for (const char* b : buttons) {
            QCOMPARE(act(f, b, QStringLiteral("10")), QStringList{QStringLiteral("请先在项目列表中选择一个项目")});
        }
        const std::string before = filesNow();
        MessageNotifier notifier;
        UpdateService service(&notifier);
        MainWindow second(service, notifier);
        auto openBoxes = [&second] {
            QCoreApplication::processEvents();
            QStringList texts;
            for (QMessageBox* box : second.findChildren<QMessageBox*>()) {
                if (box->isVisible()) texts << box->text();
                box->close();
            }
            return texts;
        };
        const QStringList atStart = openBoxes();
        QCOMPARE(atStart.size(), 1);
        QVERIFY(atStart[0].startsWith(QStringLiteral("项目表已被另一个程序打开")));
        auto* list = second.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
        list->setCurrentItem(list->topLevelItem(0));
        second.findChild<QLineEdit*>(QStringLiteral("编辑框_最新版本号"))->setText(QStringLiteral("9.9"));
        second.findChild<QLineEdit*>(QStringLiteral("编辑框_发布比例"))->setText(QStringLiteral("50"));
        for (const char* b : buttons) {
            second.findChild<QPushButton*>(QString::fromUtf8(b))->click();
            QCOMPARE(openBoxes(), QStringList{atStart[0]});
            QVERIFY(!second.projectTab().changeRunning());
        }
        second.close();
        QCOMPARE(filesNow(), before);
    }

    // The server started from the window answers a staged release to the
    // clients its choice takes (all four keys from one release) and the
    // current release to the others; widening only adds clients; after a
    // rollback every client gets the former file byte for byte.
    void theRunningServerAnswersWhatTheControlsChose() {
        WindowFixture f;
        const int port = pickFreePort();
        f.type("编辑框_服务器配置_工作端口", QString::number(port));
        f.type("编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
        f.type("编辑框_服务器配置_监听线程数", QStringLiteral("4"));
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());

        addProject(f, "demo", old_, writeFile(f, "old.bin", old_.data));
        enter(f, next_, writeFile(f, "next.bin", next_.data));
        std::vector<std::string> clients;
        for (int i = 1; i <= 60; ++i) clients.push_back("127.0.3." + std::to_string(i));
        auto ask = [port](const std::string& client) {
            Values v;
            std::string* into[] = {&v.flag, &v.version, &v.address, &v.data};
            const char* keys[] = {"sfgx", "zxbbh", "gxdz", "gxwj"};
            for (int k = 0; k < 4; ++k) {
                std::optional<HttpReply> reply = httpGetFrom(client, port, std::string("/gx/demo/") + keys[k]);
                *into[k] = reply ? reply->body : "(no answer)";
            }
            return v;
        };
        // Each ask is one check and one download of the release it got;
        // the history's count columns show them by release.
        std::map<QString, int> asked;
        auto countsShown = [&f] {
            f.window().projectTab().refreshCounts();
            auto* list = f.find<QTreeWidget>("列表_发布历史");
            std::map<QString, int> shown;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* item = list->topLevelItem(i);
                if (item->text(3) != item->text(4)) return std::map<QString, int>{{QStringLiteral("checks != downloads"), 0}};
                if (item->text(3) != QStringLiteral("0")) shown[item->text(0)] = item->text(3).toInt();
            }
            return shown;
        };
        std::set<std::string> before;
        for (const char* percent : {"30", "70"}) {
            const QString button = before.empty() ? QStringLiteral("按钮_分阶段发布") : QStringLiteral("按钮_扩大发布");
            QCOMPARE(act(f, button.toUtf8().constData(), QString::fromUtf8(percent)).size(), 1);
            std::set<std::string> got;
            for (const std::string& client : clients) {
                const bool chosen = getsStagedRelease(*parseIpAddress(client), "demo", 2, std::atoi(percent));
                const Values answer = ask(client);
                QVERIFY2(answer == (chosen ? next_ : old_), client.c_str());
                if (chosen) got.insert(client);
                ++asked[chosen ? QStringLiteral("2") : QStringLiteral("1")];
            }
            QCOMPARE(countsShown(), asked);
            QVERIFY(!got.empty() && got.size() < clients.size());
            for (const std::string& c : before) QVERIFY2(got.count(c), c.c_str());  // nobody falls back
            before = got;
        }
        QCOMPARE(act(f, "按钮_完成发布").size(), 1);
        for (const std::string& client : clients) QVERIFY2(ask(client) == next_, client.c_str());
        asked[QStringLiteral("2")] += static_cast<int>(clients.size());
        QCOMPARE(countsShown(), asked);

        selectRelease(f, QStringLiteral("1"));
        answerRollback(f, QMessageBox::Yes, QStringLiteral("确定将"));
        QCOMPARE(f.takeMessages().size(), 1);
        for (const std::string& client : clients) QVERIFY2(ask(client) == old_, client.c_str());
        // The rollback is a release of its own, counted from nothing.
        asked[QStringLiteral("3")] += static_cast<int>(clients.size());
        QCOMPARE(countsShown(), asked);

        // So is a 修改 of the version: its answers count on it.
        f.type("编辑框_最新版本号", QStringLiteral("3.0"));
        QCOMPARE(act(f, "按钮_修改项目"), QStringList());
        for (const std::string& client : clients) {
            std::optional<HttpReply> reply = httpGetFrom(client, port, "/gx/demo/sfgx");
            QVERIFY(reply && reply->body == old_.flag);
            reply = httpGetFrom(client, port, "/gx/demo/gxwj");
            QVERIFY(reply && reply->body == old_.data);
        }
        asked[QStringLiteral("4")] += static_cast<int>(clients.size());
        QCOMPARE(countsShown(), asked);
        f.button("按钮_停止所有服务")->click();
    }

    // What a window-started server counted per release is saved beside the
    // table when the window goes, added to what another process on the same
    // folder saved meanwhile, and shown again after the restart.
    void theCountsOfAWindowStartedServerOutliveARestart() {
        WindowFixture f;
        const int port = pickFreePort();
        f.type("编辑框_服务器配置_工作端口", QString::number(port));
        f.type("编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
        addProject(f, "demo", old_, writeFile(f, "old.bin", old_.data));

        // Another process on the folder (a headless server) counts into the
        // same file while the window runs.
        {
            ReleaseCounts other;
            ReleaseCountsSaver otherSaver(other, projectTableFile().str(), std::chrono::seconds(3600),
                                          [](const std::string& m) { qWarning("%s", m.c_str()); });
            other.keepOnly({{"demo", 1}});
            other.counterFor("demo", 1)->checks.fetch_add(7);
            other.counterFor("demo", 1)->downloads.fetch_add(1);
        }
        const struct {
            const char* client;
            const char* key;
        } asks[] = {{"127.0.3.1", "sfgx"}, {"127.0.3.2", "sfgx"}, {"127.0.3.2", "gxwj"},
                    {"127.0.3.3", "sfgx"}, {"127.0.3.3", "gxwj"}, {"127.0.3.4", "zxbbh"}};
        for (const auto& a : asks) {
            QVERIFY2(httpGetFrom(a.client, port, std::string("/gx/demo/") + a.key), a.key);
        }
        f.button("按钮_停止所有服务")->click();

        f.restart();
        auto* projects = f.find<QTreeWidget>("超级列表框1");
        projects->setCurrentItem(projects->topLevelItem(0));
        f.window().projectTab().refreshCounts();
        const QTreeWidgetItem* release = f.find<QTreeWidget>("列表_发布历史")->topLevelItem(0);
        QCOMPARE(release->text(0), QStringLiteral("1"));
        QCOMPARE(release->text(3), QStringLiteral("10"));  // 7 + 3 checks
        QCOMPARE(release->text(4), QStringLiteral("3"));   // 1 + 2 downloads
        QCOMPARE(readReleaseCounts(projectTableFile().str()),
                 std::optional<std::vector<ReleaseCountRow>>({{"demo", 1, 10, 3}}));
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::ReleaseControlsTest)
#include "release_controls_test.moc"
