// The window's service and a headless server on one data folder, each
// counting into the same statistics file: their counts add up in the file
// and in the window's columns (the folder's counts, not the window
// process's), and a project renamed with 修改 keeps its counts.
#include <QTreeWidget>
#include <QtTest>
#include <csignal>

#include "app/window/project_tab.h"
#include "app/window/tests/window_fixture.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "stats/stats_file.h"
#include "stats/stats_saver.h"
#include "test_support/child_process.h"
#include "test_support/test_client.h"

namespace velmora {

class FolderCountsTest : public QObject {
    Q_OBJECT

private:
    static uint64_t savedChecks(const Text& name) {
        const StatsFileRead read = readStatsFile(statsFileBeside(projectTableFile()));
        if (read.state != StatsFileState::Loaded || !read.history.total.projects.count(name)) return 0;
        return read.history.total.projects.at(name)[QueryKey::Sfgx];
    }
    static bool ask(int port, int times) {
        for (int i = 0; i < times; ++i) {
            std::optional<HttpReply> reply = httpGet(port, "/gx/demo/sfgx");
            if (!reply || reply->body != "1") return false;
        }
        return true;
    }

private slots:
    void countsOfTheWindowAndAHeadlessServerAddUpAndFollowARename() {
        WindowFixture f;
        f.type("编辑框_项目名称", QStringLiteral("demo"));
        f.type("编辑框_是否更新", QStringLiteral("1"));
        QVERIFY(f.press("按钮_新增项目"));
        const int windowPort = pickFreePort();
        f.type("编辑框_服务器配置_工作端口", QString::number(windowPort));
        f.type("编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
        f.type("编辑框_服务器配置_监听线程数", QStringLiteral("10"));
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());

        // What the program does with its window (run_window).
        StatsSaver saver(f.service().stats, statsFileBeside(projectTableFile()), {}, std::chrono::seconds(60));
        ProjectTab& tab = f.window().projectTab();
        tab.setCountsSource([&saver] { return saver.folderCounts(); });
        tab.setRenameHook([&saver](const Text& from, const Text& to) { saver.renameProject(from, to); });

        const int headlessPort = pickFreePort();
        ChildProcess headless(VELMORA_SERVER_EXE,
                              {"--headless", "--port", std::to_string(headlessPort), "--stats-interval", "1"},
                              {"XDG_DATA_HOME=" + f.root().string()});
        QVERIFY(headless.readLine(30000).has_value());
        QVERIFY(ask(windowPort, 5));
        QVERIFY(ask(headlessPort, 9));
        headless.signal(SIGTERM);
        QCOMPARE(headless.wait(30000), std::optional<int>(0));
        QCOMPARE(savedChecks("demo"), uint64_t{9});

        // The window shows the folder's 14, its own 5 not saved yet.
        auto* list = f.find<QTreeWidget>("超级列表框1");
        tab.refreshCounts();
        QCOMPARE(list->topLevelItem(0)->text(8), QStringLiteral("14"));

        // Renamed: the counts go with the project, in the file at once.
        list->setCurrentItem(list->topLevelItem(0));
        f.type("编辑框_项目名称", QStringLiteral("demo2"));
        const uint64_t savesBefore = saver.saves();
        QVERIFY(f.press("按钮_修改项目"));
        QTRY_VERIFY_WITH_TIMEOUT(saver.saves() > savesBefore, 20000);
        QCOMPARE(savedChecks("demo2"), uint64_t{14});
        QCOMPARE(savedChecks("demo"), uint64_t{0});
        tab.refreshCounts();
        QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("demo2"));
        QCOMPARE(list->topLevelItem(0)->text(8), QStringLiteral("14"));
        saver.stop();
        QCOMPARE(savedChecks("demo2"), uint64_t{14});
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::FolderCountsTest)
#include "folder_counts_test.moc"
