// The project menu's API tools in the window: "生成API" appends its text in
// click order without holding up the window; "测试所有API" opens the four
// URLs in order.
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/window/browser_launcher.h"
#include "app/window/project_tab.h"
#include "app/window/tests/window_fixture.h"
#include "platform/text_codec.h"
#include "tools/api_description.h"
#include "tools/tests/loopback_http_server.h"

namespace velmora {

// Each test builds its own WindowFixture, so no window state is carried from one test to the next.
class ApiMenuTest : public QObject {
    Q_OBJECT

private:
    // Adds a project with update flag "1" and selects the last top-level item, which is the
    // project just added.
    static void addAndSelect(WindowFixture& f, const QString& name) {
        f.type("编辑框_项目名称", name);
        f.type("编辑框_是否更新", QStringLiteral("1"));
        QVERIFY(f.press("按钮_新增项目"));
        auto* list = f.find<QTreeWidget>("超级列表框1");
        list->setCurrentItem(list->topLevelItem(list->topLevelItemCount() - 1));
    }
    static QString shown(const Text& gbk) {
        // The edit box keeps lines, not the CRLF between them.
        return QString::fromStdString(gbkToUtf8(gbk)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    }

private slots:
    // The first trigger uses port 8080 and the second 9090, so the two appended texts differ and
    // their order can be checked.
    void generatingTwiceAppendsTwiceInClickOrder() {
        WindowFixture f;
        test::RefusingPort noLookup;  // the lookup fails: 127.0.0.1
        f.window().setIpLookupPage("http://127.0.0.1:" + std::to_string(noLookup.port()) + "/",
                                   std::chrono::seconds(10));
        addAndSelect(f, QStringLiteral("demo"));
        auto* report = f.find<QPlainTextEdit>("编辑框_情况");
        report->setPlainText(QStringLiteral("before"));
        // The test moves to tab 2 first, so the later check that the current index is 0 shows that
        // generating switched tabs.
        f.window().tabs().setCurrentIndex(2);

        f.type("编辑框_服务器配置_工作端口", QStringLiteral("8080"));
        f.find<QAction>("生成API")->trigger();
        f.type("编辑框_服务器配置_工作端口", QStringLiteral("9090"));
        f.find<QAction>("生成API")->trigger();

        const Text first = apiDescription("demo", "8080", "");
        const Text second = apiDescription("demo", "9090", "");
        // Polled for up to 30 s because generation does not block; the clipboard holds only the
        // second text.
        QTRY_COMPARE_WITH_TIMEOUT(report->toPlainText(), QStringLiteral("before") + shown(first) + shown(second),
                                  30000);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(gbkToUtf8(second)));
        QCOMPARE(f.window().tabs().currentIndex(), 0);
    }

    // The server records that a request arrived and never answers (nullopt); the lookup's own
    // time-out is five minutes.
    void windowKeepsRunningWhileALookupWaitsOnASilentServer() {
        std::mutex mutex;
        std::condition_variable arrived;
        bool asked = false;  // guarded by mutex
        test::LoopbackHttpServer silent([&](const test::ReceivedRequest&) -> std::optional<std::string> {
            {
                std::lock_guard lock(mutex);
                asked = true;
            }
            arrived.notify_all();
            return std::nullopt;
        });
        WindowFixture f;
        f.window().setIpLookupPage(silent.url("/"), std::chrono::minutes(5));
        addAndSelect(f, QStringLiteral("demo"));
        auto* report = f.find<QPlainTextEdit>("编辑框_情况");
        report->clear();

        f.find<QAction>("生成API")->trigger();
        {
            std::unique_lock lock(mutex);
            // Waits up to 30 s until the request has reached the server, so the lookup is known to
            // be pending.
            QVERIFY(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
        }
        // The server holds the lookup; the window's events still run.
        bool timerRan = false;
        // A zero-delay timer that fires proves the event loop still runs; the report stays empty
        // while the lookup waits.
        QTimer::singleShot(0, &f.window(), [&] { timerRan = true; });
        QTRY_VERIFY_WITH_TIMEOUT(timerRan, 10000);
        QVERIFY(report->toPlainText().isEmpty());
        // Closing the window cuts the lookup short instead of waiting for its time-out.
        f.close();
    }

    void testAllOpensTheFourUrlsInOrder() {
        WindowFixture f;
        QStringList opened;
        // The opener records each URL in its fully encoded form and reports success, so no browser
        // starts.
        f.window().setUrlOpener([&](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
        addAndSelect(f, QStringLiteral("测试"));
        f.type("编辑框_服务器配置_工作端口", QStringLiteral("8080"));
        // Marks the server as running without starting one, so the menu has a port to build the
        // URLs from.
        f.window().projectTab().setServerRunning(true);
        f.find<QAction>("测试所有API")->trigger();
        const QString base = QStringLiteral("http://127.0.0.1:8080/gx/%E6%B5%8B%E8%AF%95/");
        QCOMPARE(opened, (QStringList{base + "sfgx", base + "zxbbh", base + "gxdz", base + "gxwj"}));
        // A successful opening of all four URLs shows no message.
        QCOMPARE(f.takeMessages(), QStringList());
    }

    // Without a browser the click says so once, with the URLs to open by
    // hand: when no opener is found at all, and when xdg-open ends with a
    // failure (a stand-in on PATH here); an xdg-open that works says nothing.
    void testAllSaysWhenNoBrowserCouldBeStarted() {
        WindowFixture f;
        addAndSelect(f, QStringLiteral("demo"));
        f.type("编辑框_服务器配置_工作端口", QStringLiteral("8080"));
        f.window().projectTab().setServerRunning(true);
        auto saysNoBrowser = [](const QStringList& messages) {
            return messages.size() == 1 && messages[0].startsWith(QStringLiteral("无法启动浏览器打开测试地址")) &&
                   messages[0].contains(QStringLiteral("http://127.0.0.1:8080/gx/demo/gxwj"));
        };
        // An opener that always fails must produce exactly one message, which includes the last
        // URL, gxwj.
        f.window().setUrlOpener([](const QUrl&) { return false; });
        f.find<QAction>("测试所有API")->trigger();
        QVERIFY(saysNoBrowser(f.takeMessages()));

        TempDir bin;
        const QByteArray path = qgetenv("PATH");
        // The temporary directory goes first on PATH, so its xdg-open script is found before any
        // other.
        qputenv("PATH", QByteArray::fromStdString(bin.path().string()) + ":" + path);
        f.window().useDesktopBrowser();
        const auto script = bin.path() / "xdg-open";
        // Runs once with exit code 3 and once with 0. The launcher's ended signal fires once for
        // each of the four URLs, and its second argument tells whether that launch succeeded.
        for (const int exitCode : {3, 0}) {
            std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nexit " << exitCode << "\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
            auto* launcher = f.window().findChild<BrowserLauncher*>();
            QSignalSpy ended(launcher, &BrowserLauncher::ended);
            f.find<QAction>("测试所有API")->trigger();
            QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 4, 20000);
            for (const QList<QVariant>& e : ended) QCOMPARE(e.at(1).toBool(), exitCode == 0);
            const QStringList messages = f.takeMessages();
            if (exitCode != 0) {
                QVERIFY(saysNoBrowser(messages));
            } else {
                QCOMPARE(messages, QStringList());
            }
        }
        // PATH is restored so later code in the process sees the original search path.
        qputenv("PATH", path);
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::ApiMenuTest)
#include "api_menu_test.moc"
