// The server tab against a real server on 127.0.0.1: start and stop with
// their button states, the missing port, the start time, a query answered
// from a project added in the window, the status refresh (button and timer)
// and the auto-refresh caption.
#include <QAction>
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "app/service_control.h"
#include "app/window/server_tab.h"
#include "app/window/tests/window_fixture.h"
#include "net/tcp_server.h"
#include "platform/ini_profile.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "store/mem_database.h"
#include "test_support/test_client.h"

namespace velmora {

class ServerTabTest : public QObject {
    Q_OBJECT

private:
    struct Buttons {
        bool start, stop, refresh;
    };
    static Buttons buttons(WindowFixture& f) {
        return {f.button("按钮_启动所有服务")->isEnabled(), f.button("按钮_停止所有服务")->isEnabled(),
                f.button("按钮_刷新服务器情况")->isEnabled()};
    }
    // Whether today's log "自动更新服务器" holds the line (any log file of
    // that name, GBK).
    static bool logHolds(WindowFixture& f, const QString& line) {
        const auto folder = f.root() / "velmora-update-server" / "log" / "自动更新服务器";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text(std::istreambuf_iterator<char>(in), {});
            if (text.find(utf8ToGbk(line.toStdString())) != std::string::npos) return true;
        }
        return false;
    }
    static bool testAllEnabled(WindowFixture& f) { return f.find<QAction>("测试所有API")->isEnabled(); }

    // Settings for a light server on loopback at a free port.
    static int useLoopback(WindowFixture& f) {
        const int port = pickFreePort();
        f.type("编辑框_服务器配置_工作端口", QString::number(port));
        f.type("编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
        f.type("编辑框_服务器配置_监听线程数", QStringLiteral("10"));
        return port;
    }

private slots:
    // "编辑框_服务器配置_访问日志" names the access log: opened at a start,
    // handed to the request path while the server runs, closed after the
    // stop; empty, there is none. The box is kept like the others.
    void theAccessLogSettingOpensTheLogForARun() {
        WindowFixture f;
        useLoopback(f);
        QCOMPARE(f.text("编辑框_服务器配置_访问日志"), QString());
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
        QVERIFY(f.service().accessLog.load() == nullptr);
        f.button("按钮_停止所有服务")->click();

        const auto file = f.root() / "access.log";
        f.type("编辑框_服务器配置_访问日志", QString::fromStdString(file.string()));
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
        QVERIFY(f.service().accessLog.load() != nullptr);
        QVERIFY(std::filesystem::exists(file));
        f.button("按钮_停止所有服务")->click();
        QVERIFY(f.service().accessLog.load() == nullptr);

        f.restart();
        QCOMPARE(f.text("编辑框_服务器配置_访问日志"), QString::fromStdString(file.string()));
    }

    // A log asked for that cannot be opened is no start, as for the headless
    // server: the message says why and start is enabled again. As root, a
    // path from a settings file that another user owns is not taken at all.
    void anAccessLogThatCannotBeOpenedRefusesTheStart() {
        struct Case {
            const char* name;
            bool foreignSettings;
            QString said;
        } cases[] = {
            {"a folder", false, QStringLiteral("访问日志无法打开")},
            {"settings of another user", true, QStringLiteral("访问日志未打开")},
        };
        for (const Case& c : cases) {
            if (c.foreignSettings && ::geteuid() != 0) continue;  // giving a file away needs root
            WindowFixture f;
            useLoopback(f);
            const auto log = f.root() / "logs";
            std::filesystem::create_directories(log);
            const auto target = c.foreignSettings ? f.root() / "access.log" : log;
            f.type("编辑框_服务器配置_访问日志", QString::fromStdString(target.string()));
            if (c.foreignSettings) {
                ConfigStore& store = f.service().configStore;
                QVERIFY(store.writeValue(utf8ToGbk("x"), utf8ToGbk("1")));
                QCOMPARE(::chown(store.localIniPath().str().c_str(), 65534, 65534), 0);
            }
            f.button("按钮_启动所有服务")->click();
            const QStringList said = f.takeMessages();
            QVERIFY2(said.size() == 1 && said.front().startsWith(c.said), c.name);
            const Buttons b = buttons(f);
            QVERIFY2(b.start && !b.stop, c.name);
            QVERIFY2(f.service().accessLog.load() == nullptr, c.name);
            QVERIFY2(!std::filesystem::exists(f.root() / "access.log"), c.name);
        }
    }

    // "编辑框_服务器配置_信任代理": an entry that is no address refuses the
    // start and says which; a trusted peer's X-Forwarded-For names the
    // client in the access log, an untrusted one's is ignored. The box is
    // kept like the others.
    void theTrustedProxySettingNamesTheForwardedClient() {
        WindowFixture f;
        const int port = useLoopback(f);
        QCOMPARE(f.text("编辑框_服务器配置_信任代理"), QString());
        f.type("编辑框_服务器配置_信任代理", QStringLiteral("127.0.0.1, proxy.lan"));
        f.button("按钮_启动所有服务")->click();
        const QStringList refused = f.takeMessages();
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused[0].contains(QStringLiteral("proxy.lan")), qPrintable(refused[0]));
        QVERIFY(logHolds(f, refused[0]));
        Buttons b = buttons(f);
        QVERIFY(b.start && !b.stop && !b.refresh);
        QCOMPARE(f.service().serverStartTime, std::time_t(0));

        const auto file = f.root() / "access.log";
        f.type("编辑框_服务器配置_访问日志", QString::fromStdString(file.string()));
        // The tests' client connects from 127.0.0.1.
        for (const QString& trusted : {QStringLiteral("10.0.0.0/8 127.0.0.1"), QStringLiteral("10.0.0.0/8")}) {
            f.type("编辑框_服务器配置_信任代理", trusted);
            f.button("按钮_启动所有服务")->click();
            QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
            const auto reply =
                httpGet(port, "/gx/none/sfgx", "GET", "X-Forwarded-For: 198.51.100.7, 203.0.113.9\r\n");
            QVERIFY(reply && reply->status == 200);
            f.button("按钮_停止所有服务")->click();
        }
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        QCOMPARE(lines.size(), size_t(2));
        QVERIFY2(lines[0].starts_with("203.0.113.9 - - "), lines[0].c_str());
        QVERIFY2(lines[1].starts_with("127.0.0.1 - - "), lines[1].c_str());

        f.restart();
        QCOMPARE(f.text("编辑框_服务器配置_信任代理"), QStringLiteral("10.0.0.0/8"));
    }

    void emptyPortShowsTheMessageAndEnablesStartAgain() {
        WindowFixture f;
        f.type("编辑框_服务器配置_工作端口", QString());
        QTest::mouseClick(f.button("按钮_启动所有服务"), Qt::LeftButton);
        QCOMPARE(f.takeMessages(), QStringList{QStringLiteral("缺少服务端口号")});
        const Buttons b = buttons(f);
        QVERIFY(b.start && !b.stop && !b.refresh);
        QCOMPARE(f.service().serverStartTime, std::time_t(0));
        QVERIFY(!testAllEnabled(f));
    }

    void portTextAbcStartsOnPort80OrFailsCleanly() {
        WindowFixture f;
        f.type("编辑框_服务器配置_工作端口", QStringLiteral("abc"));
        f.type("编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
        f.type("编辑框_服务器配置_监听线程数", QStringLiteral("10"));
        f.button("按钮_启动所有服务")->click();
        QCOMPARE(f.takeMessages(), QStringList());
        const bool running = serverStatus(f.service().httpServer.serverNumber()).running;
        if (running) {
            QCOMPARE(serverSettings(f.service().httpServer.serverNumber()).port, 80);
            QVERIFY(!buttons(f).start && buttons(f).stop);
        } else {
            // Port 80 is not ours to take here: the start is refused quietly.
            const Buttons b = buttons(f);
            QVERIFY(b.start && !b.stop && !b.refresh);
            QCOMPARE(f.text("编辑框_服务器_启动时间"), QStringLiteral("启动时间:"));
        }
    }

    void startServesAProjectAddedInTheWindowAndStopEndsIt() {
        WindowFixture f;
        const int port = useLoopback(f);
        f.type("编辑框_项目名称", QStringLiteral("demo"));
        f.type("编辑框_是否更新", QStringLiteral("1"));
        f.type("编辑框_最新版本号", QStringLiteral("2.5"));
        QVERIFY(f.press("按钮_新增项目"));
        QCOMPARE(f.takeMessages(), QStringList());

        const std::time_t before = std::time(nullptr);
        f.button("按钮_启动所有服务")->click();
        Buttons b = buttons(f);
        QVERIFY(!b.start && b.stop && b.refresh);
        QVERIFY(testAllEnabled(f));
        const std::time_t started = f.service().serverStartTime;
        QVERIFY(started >= before);
        std::tm local{};
        localtime_r(&started, &local);
        char expected[64];
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
        QCOMPARE(f.text("编辑框_服务器_启动时间"), QStringLiteral("启动时间:") + QString::fromLatin1(expected));
        QVERIFY(QRegularExpression(QStringLiteral("^启动时间:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                    .match(f.text("编辑框_服务器_启动时间"))
                    .hasMatch());

        // A client that stays connected while the counters are refreshed.
        TestClient client;
        QVERIFY(client.connect(port));
        QVERIFY(client.send("GET /gx/demo/zxbbh HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::optional<HttpReply> reply = client.readReply();
        QVERIFY(reply.has_value());
        QCOMPARE(reply->body, std::string("2.5"));

        f.button("按钮_刷新服务器情况")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.text("编辑框_在线总数"), QStringLiteral("在线总数:1"), 5000);
        // The first hour counts minutes.
        QCOMPARE(f.text("编辑框_服务器_运行时间"), QStringLiteral("运行时间:0分钟"));
        TcpServer& server = f.service().httpServer;
        QVERIFY(f.text("编辑框_监听总数").startsWith(QStringLiteral("监听总数:")));
        QVERIFY(f.text("编辑框_连接总数").startsWith(QStringLiteral("连接总数:")));
        // The engine's sweep keeps these two; a refresh shows them as it has them.
        f.window().serverTab().timerFired();
        QCOMPARE(f.text("编辑框_监听总数"), QStringLiteral("监听总数:%1").arg(server.idleSlotCount()));
        QCOMPARE(f.text("编辑框_连接总数"), QStringLiteral("连接总数:%1").arg(server.connectedSlotCount()));

        f.button("按钮_停止所有服务")->click();
        b = buttons(f);
        QVERIFY(b.start && !b.stop && !b.refresh);
        QVERIFY(!testAllEnabled(f));
        QCOMPARE(f.text("编辑框_服务器_状态"), QStringLiteral("运行状态:服务关闭"));
        // What only a running server has is cleared, also by the timer.
        for (int pass = 0; pass < 2; ++pass) {
            QCOMPARE(f.text("编辑框_服务器_启动时间"), QStringLiteral("启动时间:"));
            QCOMPARE(f.text("编辑框_服务器_运行时间"), QStringLiteral("运行时间:0小时"));
            QCOMPARE(f.text("编辑框_监听总数"), QStringLiteral("监听总数:0"));
            QCOMPARE(f.text("编辑框_连接总数"), QStringLiteral("连接总数:0"));
            QCOMPARE(f.text("编辑框_在线总数"), QStringLiteral("在线总数:0"));
            f.window().serverTab().timerFired();
        }
        QVERIFY(client.waitClosed(5000));
        TestClient late;
        QVERIFY(!late.connect(port, 1000));
    }

    // A start that fails says why in a message box and in the log; the
    // buttons, the state and the start time stay as they were.
    void aFailedStartSaysWhy() {
        WindowFixture f;
        int takenPort = 0;
        const UniqueFd holder = listenOnFreePort(takenPort);
        QVERIFY(holder.valid());
        struct Case {
            QString port, address, says;
            bool skip;
        };
        // Port 80 is refused only to a user without the right to it.
        std::ifstream unprivileged("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        int firstUnprivileged = 1024;
        unprivileged >> firstUnprivileged;
        const bool mayTake80 = ::geteuid() == 0 || firstUnprivileged <= 80;
        const Case cases[] = {
            {QString::number(takenPort), "127.0.0.1",
             QStringLiteral("服务启动失败:端口 %1 已被占用(127.0.0.1:%1)").arg(takenPort), false},
            {QString::number(pickFreePort()), "192.0.2.1", "服务启动失败:地址 192.0.2.1 不是本机的地址", false},
            {"99999", "127.0.0.1", "服务端口号必须在 1 到 65535 之间,现在是 99999", false},
            {"-8080", "127.0.0.1", "服务端口号必须在 1 到 65535 之间,现在是 -8080", false},
            {"80", "0.0.0.0", "服务启动失败:没有权限监听 0.0.0.0:80", mayTake80},
        };
        for (const Case& c : cases) {
            if (c.skip) continue;
            f.type("编辑框_服务器配置_工作端口", c.port);
            f.type("编辑框_服务器配置_监听IP", c.address);
            f.type("编辑框_服务器配置_监听线程数", QStringLiteral("10"));
            f.button("按钮_启动所有服务")->click();
            const QStringList messages = f.takeMessages();
            QVERIFY2(messages.size() == 1 && messages[0].startsWith(c.says), qPrintable(messages.join('|')));
            const Buttons b = buttons(f);
            QVERIFY(b.start && !b.stop && !b.refresh);
            QCOMPARE(f.text("编辑框_服务器_状态"), QStringLiteral("运行状态:服务关闭"));
            QCOMPARE(f.text("编辑框_服务器_启动时间"), QStringLiteral("启动时间:"));
            QCOMPARE(f.service().serverStartTime, std::time_t(0));
            QVERIFY2(logHolds(f, messages[0]), qPrintable(messages[0]));
        }
    }

    // While the server runs the state box says so, with the address and the
    // port listened on; a stop says it is off; after a restart nothing of
    // the earlier run shows as if it were current.
    void theStateBoxTellsTheTruth() {
        WindowFixture f;
        const int port = useLoopback(f);
        f.button("按钮_启动所有服务")->click();
        QCOMPARE(f.text("编辑框_服务器_状态"), QStringLiteral("运行状态:服务运行,监听 127.0.0.1:%1").arg(port));
        QVERIFY(logHolds(f, f.text("编辑框_服务器_状态")));
        f.button("按钮_停止所有服务")->click();
        QCOMPARE(f.text("编辑框_服务器_状态"), QStringLiteral("运行状态:服务关闭"));
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.text("编辑框_服务器_状态").startsWith(QStringLiteral("运行状态:服务运行")));
        QVERIFY(f.text("编辑框_服务器_启动时间") != QStringLiteral("启动时间:"));
        f.button("按钮_刷新服务器情况")->click();
        QTRY_VERIFY(f.text("编辑框_监听总数") != QStringLiteral("监听总数:0"));

        // Closed while running (the process would end here), then started again.
        f.restart();
        QCOMPARE(f.text("编辑框_服务器_状态"), QStringLiteral("运行状态:服务关闭"));
        QCOMPARE(f.text("编辑框_服务器_启动时间"), QStringLiteral("启动时间:"));
        QCOMPARE(f.text("编辑框_服务器_运行时间"), QStringLiteral("运行时间:0小时"));
        QCOMPARE(f.text("编辑框_监听总数"), QStringLiteral("监听总数:0"));
        QCOMPARE(f.text("编辑框_连接总数"), QStringLiteral("连接总数:0"));
        // The port typed in the earlier run is back.
        QCOMPARE(f.text("编辑框_服务器配置_工作端口"), QString::number(port));
    }

    void closingWhileRunningWritesBothFiles() {
        WindowFixture f;
        const int port = useLoopback(f);
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
        // Added while the server runs: answered at once.
        f.type("编辑框_项目名称", QStringLiteral("live"));
        f.type("编辑框_是否更新", QStringLiteral("1"));
        QVERIFY(f.press("按钮_新增项目"));
        TestClient client;
        QVERIFY(client.connect(port));
        QVERIFY(client.send("GET /gx/live/sfgx HTTP/1.1\r\n\r\n"));
        std::optional<HttpReply> reply = client.readReply();
        QVERIFY(reply.has_value());
        QCOMPARE(reply->body, std::string("1"));

        f.window().close();
        QVERIFY(serverStatus(f.service().httpServer.serverNumber()).running);  // not stopped by the close
        MemDatabase table;
        QVERIFY(table.open(projectTableFile(), {}));
        QVERIFY(table.find(std::string("live"), 2));
        const FsPath ini((f.configFolder() / "pz.ini.ini").string());
        QCOMPARE(readProfileString(ini, utf8ToGbk("编辑框"), utf8ToGbk("编辑框_服务器配置_工作端口")),
                 std::to_string(port));
    }

    void autoRefreshCaptionAndTimerFollowTheirSequence() {
        WindowFixture f;
        useLoopback(f);
        auto* timer = f.find<QTimer>("时钟_服务器情况");
        QPushButton* toggle = f.button("按钮_自动刷新");
        QVERIFY(!timer->isActive());
        QCOMPARE(toggle->text(), QStringLiteral("开启自动刷新"));

        // Before any start the running time reads 0 hours, also from the timer.
        f.window().serverTab().timerFired();
        QCOMPARE(f.text("编辑框_服务器_运行时间"), QStringLiteral("运行时间:0小时"));
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 60000);
        timer->stop();

        toggle->click();
        QCOMPARE(toggle->text(), QStringLiteral("关闭自动刷新"));
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 60000);

        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
        f.button("按钮_停止所有服务")->click();
        // Stopping switches the timer off and leaves the caption.
        QVERIFY(!timer->isActive());
        QCOMPARE(toggle->text(), QStringLiteral("关闭自动刷新"));
        toggle->click();
        QCOMPARE(toggle->text(), QStringLiteral("开启自动刷新"));
        QVERIFY(!timer->isActive());
        toggle->click();
        QCOMPARE(toggle->text(), QStringLiteral("关闭自动刷新"));
        QVERIFY(timer->isActive());
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::ServerTabTest)
#include "server_tab_test.moc"
