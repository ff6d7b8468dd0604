// The project tab: add and modify with their refusals, the row selection,
// the list refresh, the table on disk after every change, the context menu,
// the balloon tips and the drop of a file onto the window.
#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QMimeData>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>

#include "app/window/balloon_tips.h"
#include "app/window/daily_chart.h"
#include "app/window/project_tab.h"
#include "app/window/tests/window_fixture.h"
#include "platform/text_codec.h"
#include "service/update_service.h"
#include "projects/project_table_file.h"
#include "store/mem_database.h"

namespace velmora {

class ProjectTabTest : public QObject {
    Q_OBJECT

private:
    // One row of the list or of the table on disk, in UTF-8.
    using Row = QStringList;

    static Row listRow(WindowFixture& f, int i) {
        QTreeWidgetItem* item = f.find<QTreeWidget>("超级列表框1")->topLevelItem(i);
        Row r;
        for (int c = 0; c < 6; ++c) r << item->text(c);
        return r;
    }
    static QList<Row> listRows(WindowFixture& f) {
        QList<Row> rows;
        for (int i = 0; i < f.find<QTreeWidget>("超级列表框1")->topLevelItemCount(); ++i) rows << listRow(f, i);
        return rows;
    }
    // The table as the file holds it now: ID, four texts, the data bytes.
    static QList<Row> diskRows() {
        MemDatabase db;
        if (!db.open(projectTableFile(), {})) return {};
        QList<Row> rows;
        db.goFirst();
        for (int32_t i = 0; i < db.recordCount(); ++i) {
            Row r;
            for (int c = 1; c <= 6; ++c) r << QString::fromStdString(gbkToUtf8(db.getValue(c)));
            rows << r;
            db.skip();
        }
        return rows;
    }
    static void enter(WindowFixture& f, const QString& name, const QString& flag, const QString& version,
                      const QString& address, const QString& path) {
        f.type("编辑框_项目名称", name);
        f.type("编辑框_是否更新", flag);
        f.type("编辑框_最新版本号", version);
        f.type("编辑框_更新地址", address);
        f.type("编辑框_更新文件路径", path);
    }
    static QString writeFile(WindowFixture& f, const char* name, const std::string& bytes) {
        const auto path = f.root() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return QString::fromStdString(path.string());
    }
    static void select(WindowFixture& f, int row) {
        auto* list = f.find<QTreeWidget>("超级列表框1");
        list->setCurrentItem(list->topLevelItem(row));
    }

private slots:
    // The columns after "数据" and the chart follow the service's counts:
    // checks are sfgx answers, downloads gxwj answers; the existing columns
    // keep their order and texts.
    void countColumnsAndTheChartShowTheServicesCounts() {
        WindowFixture f;
        enter(f, "demo", "1", "1.0", "http://a", "");
        QVERIFY(f.press("按钮_新增项目"));
        enter(f, "测试", "0", "2.0", "http://b", "");
        QVERIFY(f.press("按钮_新增项目"));
        auto* list = f.find<QTreeWidget>("超级列表框1");
        QStringList headers;
        for (int c = 0; c < list->columnCount(); ++c) headers << list->headerItem()->text(c);
        QCOMPARE(headers, (QStringList{"ID", "项目名称", "是否更新", "最新版本号", "更新地址", "数据", "今日检查",
                                       "今日下载", "累计检查", "累计下载"}));

        UpdateStats& stats = f.service().stats;
        StatsHistory earlier;  // as a saved file brings it: two days back
        DayCounts old;
        old.projects["demo"][QueryKey::Sfgx] = 5;
        old.projects["demo"][QueryKey::Gxwj] = 2;
        earlier.add(stats.today() - 2, old);
        stats.restore(earlier);
        for (int i = 0; i < 3; ++i) stats.countQuery("demo", QueryKey::Sfgx);
        stats.countQuery("demo", QueryKey::Gxwj, 10);
        stats.countQuery("demo", QueryKey::Zxbbh);  // neither a check nor a download
        stats.countQuery(utf8ToGbk("测试"), QueryKey::Sfgx);
        f.window().projectTab().refreshList();
        QTRY_COMPARE(list->topLevelItem(0)->text(6), QStringLiteral("3"));

        auto counts = [&](int row) {
            QStringList c;
            for (int col = 6; col < 10; ++col) c << list->topLevelItem(row)->text(col);
            return c;
        };
        QCOMPARE(counts(0), (QStringList{"3", "1", "8", "3"}));
        QCOMPARE(counts(1), (QStringList{"1", "0", "1", "0"}));

        select(f, 0);
        DailyChart& chart = f.window().projectTab().chart();
        QCOMPARE(chart.title(), QStringLiteral("demo"));
        QCOMPARE(chart.series().size(), size_t(ProjectTab::kChartDays));
        QCOMPARE(chart.series().back(), (DayPoint{stats.today(), 3, 1}));
        QCOMPARE(chart.series()[ProjectTab::kChartDays - 3], (DayPoint{stats.today() - 2, 5, 2}));
        QCOMPARE(chart.series().front().day, stats.today() - (ProjectTab::kChartDays - 1));
        select(f, 1);
        QCOMPARE(chart.title(), QStringLiteral("测试"));
        QCOMPARE(chart.series().back(), (DayPoint{stats.today(), 1, 0}));
        QCOMPARE(chart.notice(), QString());
        // Painting an empty and a full chart does not fall over.
        QVERIFY(!chart.grab().isNull());
        // No project selected and no counts in the days shown are told apart.
        list->setCurrentItem(nullptr);
        list->clearSelection();
        f.window().projectTab().refreshCounts();
        QVERIFY(chart.notice().startsWith(QStringLiteral("未选择项目")));
        QVERIFY(!chart.grab().isNull());
        chart.setSeries(QStringLiteral("old"), std::vector<DayPoint>(ProjectTab::kChartDays));
        QCOMPARE(chart.notice(), QStringLiteral("暂无统计:近30天没有检查或下载"));
    }

    void chartScaleIsOneTwoOrFiveTimesAPowerOfTen() {
        const std::pair<uint64_t, uint64_t> cases[] = {{0, 1},    {1, 1},     {2, 2},   {3, 5},
                                                       {6, 10},   {11, 20},   {99, 100}, {101, 200},
                                                       {5000, 5000}, {5001, 10000}};
        for (const auto& [largest, top] : cases) QCOMPARE(chartScaleTop(largest), top);
    }

    // At the size the window opens with the list shows ten rows; every
    // column can be dragged wider and 更新地址 takes the room a wider window
    // gives.
    void theListShowsTenRowsAndTheAddressColumnStretches() {
        WindowFixture f;
        auto* list = f.find<QTreeWidget>("超级列表框1");
        new QTreeWidgetItem(list, QStringList{"1", "demo", "1", "1.0", "https://dl.example/demo-1.0.zip", "无"});
        f.window().tabs().setCurrentIndex(2);
        QCoreApplication::processEvents();
        QCOMPARE(f.window().size(), QSize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight));
        const int rowHeight = list->visualItemRect(list->topLevelItem(0)).height();
        QVERIFY(rowHeight > 0);
        QVERIFY2(list->viewport()->height() >= 10 * rowHeight,
                 qPrintable(QStringLiteral("%1 px for rows of %2 px").arg(list->viewport()->height()).arg(rowHeight)));
        for (int c = 0; c < list->columnCount(); ++c) {
            QCOMPARE(list->header()->sectionResizeMode(c), c == 4 ? QHeaderView::Stretch : QHeaderView::Interactive);
        }
        const int before = list->columnWidth(4);
        f.window().resize(MainWindow::kDefaultWidth + 300, MainWindow::kDefaultHeight);
        QCoreApplication::processEvents();
        QVERIFY2(list->columnWidth(4) >= before + 200,
                 qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(list->columnWidth(4))));
    }

    // The scale labels whole numbers in even steps; dates keep a gap between
    // their labels however narrow the chart is.
    void chartLabelsTheScaleAndTheDatesAtReadableSteps() {
        const std::pair<uint64_t, std::vector<uint64_t>> ticks[] = {
            {1, {0, 1}},
            {2, {0, 1, 2}},
            {5, {0, 1, 2, 3, 4, 5}},
            {10, {0, 2, 4, 6, 8, 10}},
            {20, {0, 5, 10, 15, 20}},
            {50, {0, 10, 20, 30, 40, 50}},
            {2000, {0, 500, 1000, 1500, 2000}},
        };
        for (const auto& [top, want] : ticks) QCOMPARE(chartValueTicks(top), want);
        const struct {
            double slot;
            int label, step;
        } dates[] = {{40, 30, 1}, {20, 30, 2}, {8, 30, 5}, {5.5, 30, 7}, {4, 30, 10}, {3, 30, 15}, {1, 30, 30}};
        for (const auto& d : dates) QCOMPARE(chartDateStep(30, d.slot, d.label), d.step);
    }

    void addRefusesEmptyAndDuplicateNamesAndSavesEachProject() {
        WindowFixture f;
        const QString file = writeFile(f, "app.zip", "ZIPDATA");
        struct Step {
            const char* why;
            QString name, path;
            QStringList messages;
            int rows;
        };
        const Step steps[] = {
            {"empty name", "", "", {QStringLiteral("项目名称不可为空")}, 0},
            {"without file", QStringLiteral("demo"), "", {}, 1},
            {"duplicate", QStringLiteral("demo"), file, {QStringLiteral("项目已存在")}, 1},
            {"with file", QStringLiteral("记账本"), file, {}, 2},
        };
        for (const Step& s : steps) {
            enter(f, s.name, QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("http://x/a.zip"), s.path);
            QVERIFY(f.press("按钮_新增项目"));
            QStringList messages = f.takeMessages();
            // A loaded file is reported with its size and digest.
            if (s.rows > 0 && !s.path.isEmpty() && s.messages.isEmpty()) {
                QVERIFY2(messages.size() == 1 && messages[0].startsWith(QStringLiteral("已载入更新文件:") + s.path),
                         s.why);
                messages.clear();
            }
            QVERIFY2(messages == s.messages, s.why);
            QVERIFY2(listRows(f).size() == s.rows, s.why);
            // Every successful add is on disk at once, not only at shutdown.
            if (s.rows > 0) QVERIFY2(diskRows().size() == s.rows, s.why);
        }
        const QList<Row> want = {
            {"1", "demo", "1", "1.5", "http://x/a.zip", "无"},
            {"2", "记账本", "1", "1.5", "http://x/a.zip", "有"},
        };
        QCOMPARE(listRows(f), want);
        const QList<Row> disk = diskRows();
        QCOMPARE(disk[0], (Row{"1", "demo", "1", "1.5", "http://x/a.zip", ""}));
        QCOMPARE(disk[1], (Row{"2", "记账本", "1", "1.5", "http://x/a.zip", "ZIPDATA"}));
    }

    void selectionCopiesTheCellsAndModifyKeepsOrClearsTheData() {
        WindowFixture f;
        const QString file = writeFile(f, "app.zip", "ZIPDATA");
        enter(f, QStringLiteral("demo"), "1", "1.0", "http://x/1", file);
        QVERIFY(f.press("按钮_新增项目"));
        enter(f, QStringLiteral("other"), "0", "9.9", "http://x/9", "");
        QVERIFY(f.press("按钮_新增项目"));
        f.takeMessages();

        // Modify with no row selected changes nothing and says so.
        const QList<Row> added = diskRows();
        QCOMPARE(added.size(), 2);
        f.type("编辑框_最新版本号", QStringLiteral("3.0"));
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages(), QStringList{QStringLiteral("请先在项目列表中选择一个项目")});
        QCOMPARE(diskRows(), added);

        select(f, 0);
        QCOMPARE(f.text("编辑框_项目名称"), QStringLiteral("demo"));
        QCOMPARE(f.text("编辑框_是否更新"), QStringLiteral("1"));
        QCOMPARE(f.text("编辑框_最新版本号"), QStringLiteral("1.0"));
        QCOMPARE(f.text("编辑框_更新地址"), QStringLiteral("http://x/1"));
        QCOMPARE(f.text("编辑框_更新文件路径"), QStringLiteral("有"));

        // "有" in the path box keeps the stored data.
        f.type("编辑框_最新版本号", QStringLiteral("1.1"));
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages(), QStringList());
        QCOMPARE(listRow(f, 0), (Row{"1", "demo", "1", "1.1", "http://x/1", "有"}));
        QCOMPARE(diskRows()[0], (Row{"1", "demo", "1", "1.1", "http://x/1", "ZIPDATA"}));

        // A rename onto another project's name is refused; nothing changes.
        f.type("编辑框_项目名称", QStringLiteral("other"));
        f.type("编辑框_最新版本号", QStringLiteral("7.7"));
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages(), QStringList{QStringLiteral("项目已存在")});
        QCOMPARE(listRow(f, 0), (Row{"1", "demo", "1", "1.1", "http://x/1", "有"}));
        QCOMPARE(diskRows()[0], (Row{"1", "demo", "1", "1.1", "http://x/1", "ZIPDATA"}));

        // An emptied path box clears the data; a rename to a free name is fine.
        f.type("编辑框_项目名称", QStringLiteral("demo2"));
        f.type("编辑框_更新文件路径", QString());
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages(), QStringList());
        QCOMPARE(listRow(f, 0), (Row{"1", "demo2", "1", "7.7", "http://x/1", "无"}));
        QCOMPARE(diskRows()[0], (Row{"1", "demo2", "1", "7.7", "http://x/1", ""}));
        QCOMPARE(diskRows()[1], (Row{"2", "other", "0", "9.9", "http://x/9", ""}));

        // A new file replaces the data.
        f.type("编辑框_更新文件路径", writeFile(f, "v2.zip", "NEWDATA"));
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages().size(), 1);
        QCOMPARE(listRow(f, 0)[5], QStringLiteral("有"));
        QCOMPARE(diskRows()[0][5], QStringLiteral("NEWDATA"));
    }

    void refreshShowsEveryProjectOnceAndTheTableSurvivesARestart() {
        WindowFixture f;
        for (const char* name : {"a", "b", "c"}) {
            enter(f, QString::fromUtf8(name), "1", "1", "", "");
            QVERIFY(f.press("按钮_新增项目"));
        }
        const QList<Row> before = listRows(f);
        QCOMPARE(before.size(), 3);
        ProjectTab& tab = f.window().projectTab();
        for (int round = 0; round < 2; ++round) {
            // The refresh reads on its own thread; the rows arrive through the window thread.
            QSignalSpy refreshed(&tab, &ProjectTab::listRefreshed);
            f.find<QAction>("刷新项目表")->trigger();
            QVERIFY(refreshed.wait(5000));
            QCOMPARE(listRows(f), before);
        }
        f.restart();
        QCOMPARE(listRows(f), before);
    }

    void contextMenuOffersTheToolsAndTestAllFollowsTheServer() {
        WindowFixture f;
        auto* list = f.find<QTreeWidget>("超级列表框1");
        auto* menu = f.find<QMenu>("项目管理菜单");
        QStringList items;
        for (QAction* a : menu->actions()) items << a->text();
        QCOMPARE(items, (QStringList{"刷新项目表", "生成API", "测试所有API", "", "删除项目"}));
        emit list->customContextMenuRequested(QPoint(5, 5));
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(!f.find<QAction>("测试所有API")->isEnabled());
        QVERIFY(f.find<QAction>("生成API")->isEnabled());
        menu->hide();
    }

    // The tips appear when a box gets the focus by a click or by Tab and
    // stay after the click's or key's release; the update-file tip needs a
    // name; a tip goes when its box loses the focus.
    void balloonTipsShowOnClickAndOnTabAndGoWithTheFocus() {
        WindowFixture f;
        f.window().tabs().setCurrentIndex(2);
        f.window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&f.window()));
        auto* tips = f.window().findChild<BalloonTips*>(QStringLiteral("气球提示框"));
        QVERIFY(tips);
        const QPoint origin = f.window().frameGeometry().topLeft();
        const QString pathTip = QStringLiteral("拖动更新文件到程序,由此程序为你发送HTTP更新文件给客户,需要占用本服务器宽带");

        QTest::mouseClick(f.edit("编辑框_最新版本号"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(tips->visibleText(), QStringLiteral("支持小数"));
        QCOMPARE(tips->lastPosition(), origin + QPoint(539, 151));

        QTest::keyClick(f.edit("编辑框_最新版本号"), Qt::Key_Tab);
        QCoreApplication::processEvents();
        QVERIFY(f.edit("编辑框_更新地址")->hasFocus());
        QCOMPARE(tips->visibleText(), QStringLiteral("外网更新地址,列入云盘地址"));
        QCOMPARE(tips->lastPosition(), origin + QPoint(539, 196));

        // No name yet: the update-file box has no tip, and the last one went.
        QTest::keyClick(f.edit("编辑框_更新地址"), Qt::Key_Tab);
        QCoreApplication::processEvents();
        QVERIFY(f.edit("编辑框_更新文件路径")->hasFocus());
        QCOMPARE(tips->visibleText(), QString());

        QTest::mouseClick(f.edit("编辑框_项目名称"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(tips->visibleText(), QStringLiteral("支持中文,访问的时候需要提交 UTF8的 URL编码"));
        QTest::keyClicks(f.edit("编辑框_项目名称"), QStringLiteral("demo"));
        QCOMPARE(tips->visibleText(), QStringLiteral("支持中文,访问的时候需要提交 UTF8的 URL编码"));
        QTest::mouseClick(f.edit("编辑框_更新文件路径"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(tips->visibleText(), pathTip);
        QCOMPARE(tips->lastPosition(), origin + QPoint(539, 236));

        // A box without a tip takes the focus: the tip goes.
        QTest::mouseClick(f.edit("编辑框_是否更新"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(tips->visibleText(), QString());
    }

    void droppedFileNamesTheUpdateFile() {
        WindowFixture f;
        const QString first = writeFile(f, "first 文件.zip", "1");
        const QString second = writeFile(f, "second.zip", "2");
        for (const QString& path : {first, second}) {
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(path)});
            // Over a box of another tab: the whole window is the target.
            QWidget* target = &f.window();
            const QPoint at(10, 10);
            QDragEnterEvent enterEvent(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &enterEvent);
            QVERIFY(enterEvent.isAccepted());
            QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(target, &drop);
            QVERIFY(drop.isAccepted());
            QCOMPARE(f.text("编辑框_更新文件路径"), path);
        }
        // Adding then stores the dropped file.
        f.type("编辑框_项目名称", QStringLiteral("demo"));
        QVERIFY(f.press("按钮_新增项目"));
        QCOMPARE(listRow(f, 0)[5], QStringLiteral("有"));
        QCOMPARE(diskRows()[0][5], QStringLiteral("2"));
        QCOMPARE(f.takeMessages().size(), 1);
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::ProjectTabTest)
#include "project_tab_test.moc"
