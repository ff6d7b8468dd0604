// The real program's window under Xvfb, driven from outside with xdotool as
// a publisher would: set the port, start the server, add a project with an
// update file, fetch its four keys with curl, modify it with a mistyped
// path and see the refusal (and the served values unchanged), close the
// window, start the program again and find the port and the project back.
// Then the signals the documentation prescribes, sent to the real window
// process: SIGUSR1 opens the access log again, SIGHUP reads the table
// again, SIGTERM and SIGINT close the window with the settings saved.
//
// Where to click comes from a twin of the window built in this process on
// the same display (same Qt, fonts and size, so the same layout), moved off
// screen. Run under xvfb-run; skipped where xdotool or curl is missing.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <xcb/xcb.h>

#include "app/window/main_window.h"
#include "app/window/message_notifier.h"
#include "platform/ini_profile.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/open_constants.h"
#include "service/update_service.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

// Runs a command; its standard output, or nullopt when it failed.
std::optional<QByteArray> run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput();
}

bool xdo(const QStringList& args) { return run(QStringLiteral("xdotool"), args).has_value(); }

// Visible top-level windows whose title is the program's caption.
QList<quint32> captionWindows() {
    std::optional<QByteArray> out = run(QStringLiteral("xdotool"),
                                        {"search", "--onlyvisible", "--name", QStringLiteral("^%1$").arg(applicationTitle)});
    QList<quint32> ids;
    if (!out) return ids;
    for (const QByteArray& line : out->split('\n')) {
        if (!line.trimmed().isEmpty()) ids << line.trimmed().toUInt();
    }
    return ids;
}

// Asks a window to close as the window manager's close button does.
void sendDeleteWindow(quint32 window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
        free(reply);
        return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the project table of the data folder `data` as another program
// would: demo with this version.
bool writeTable(const TempDir& data, const char* version) {
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path().string()));
    MemDatabase table;
    bool ok = table.create(projectTableColumns()) && table.addRecord({"1", "demo", "1", version, "", ""});
    const FsPath file = projectTableFile();
    std::filesystem::create_directories(std::filesystem::path(file.str()).parent_path());
    ok = ok && table.save(file, {});
    qputenv("XDG_DATA_HOME", before);
    return ok;
}

}  // namespace

class RealWindowE2eTest : public QObject {
    Q_OBJECT

private:
    // Centres of the controls, relative to the window's top-left corner.
    std::map<QString, QPoint> at_;
    QPoint firstRow_;
    QPoint tab_[3];
    QPoint origin_;
    quint32 mainWindow_ = 0;

    // Lays out a twin of the window off screen and notes where things are.
    void measureTwin() {
        TempDir data;
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path().string()));
        MessageNotifier notifier;
        UpdateService service(&notifier);
        MainWindow twin(service, notifier);
        twin.move(3000, 3000);
        twin.show();
        auto* list = twin.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
        new QTreeWidgetItem(list, QStringList{"1", "x"});
        for (int i = 0; i < 3; ++i) {
            twin.tabs().setCurrentIndex(i);
            QCoreApplication::processEvents();
            tab_[i] = twin.tabs().tabBar()->mapTo(&twin, twin.tabs().tabBar()->tabRect(i).center());
            for (QWidget* w : twin.tabs().widget(i)->findChildren<QWidget*>()) {
                if (!w->objectName().isEmpty() && w->isVisible()) {
                    at_[w->objectName()] = w->mapTo(&twin, w->rect().center());
                }
            }
        }
        firstRow_ = list->viewport()->mapTo(&twin, list->visualItemRect(list->topLevelItem(0)).center());
        twin.close();
    }

    QPoint where(const char* name) {
        const QString key = QString::fromUtf8(name);
        if (!at_.count(key)) qWarning("no control %s in the twin", name);
        return origin_ + at_[key];
    }
    bool clickAt(QPoint p) {
        return xdo({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y()), "click", "1"});
    }
    bool click(const char* name) { return clickAt(where(name)); }
    // Clicks into the box, selects what it holds and types the text over it.
    bool setBox(const char* name, const QString& text) {
        if (!click(name) || !xdo({"key", "ctrl+a", "BackSpace"})) return false;
        return text.isEmpty() || xdo({"type", "--delay", "2", text});
    }

    // Starts the program and waits for its window.
    bool startProgram(QProcess& program, const TempDir& data) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", QString::fromStdString(data.path().string()));
        env.remove("QT_QPA_PLATFORM");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(VELMORA_SERVER_EXE), {});
        if (!program.waitForStarted(10000)) return false;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            for (quint32 id : captionWindows()) {
                std::optional<QByteArray> geometry =
                    run("xdotool", {"getwindowgeometry", "--shell", QString::number(id)});
                if (!geometry || !geometry->contains(QByteArray("WIDTH=") + QByteArray::number(MainWindow::kDefaultWidth))) {
                    continue;
                }
                mainWindow_ = id;
                QRegularExpression x("X=(\\d+)"), y("Y=(\\d+)");
                origin_ = QPoint(x.match(QString::fromUtf8(*geometry)).captured(1).toInt(),
                                 y.match(QString::fromUtf8(*geometry)).captured(1).toInt());
                return true;
            }
            QTest::qWait(100);
        }
        return false;
    }

    // Closes the window as the user does and waits for the program's end.
    bool closeProgram(QProcess& program) {
        sendDeleteWindow(mainWindow_);
        return program.waitForFinished(30000) && program.exitStatus() == QProcess::NormalExit &&
               program.exitCode() == 0;
    }

    // The boxes the program opened besides its window, waited for.
    QList<quint32> waitForMessageBoxes() {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QList<quint32> ids = captionWindows();
            ids.removeAll(mainWindow_);
            if (!ids.isEmpty()) return ids;
            QTest::qWait(50);
        }
        return {};
    }
    // Closes every open box with its default button (Return).
    bool dismissMessageBoxes() {
        for (quint32 id : waitForMessageBoxes()) {
            if (!xdo({"windowfocus", "--sync", QString::number(id)}) || !xdo({"key", "Return"})) return false;
        }
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QList<quint32> ids = captionWindows();
            ids.removeAll(mainWindow_);
            if (ids.isEmpty()) return true;
            QTest::qWait(50);
        }
        return false;
    }

    static std::optional<QByteArray> curl(int port, const char* key) {
        return run("curl", {"-sS", "--max-time", "10",
                            QStringLiteral("http://127.0.0.1:%1/gx/demo/%2").arg(port).arg(QString::fromLatin1(key))});
    }
    static bool waitListening(int port) {
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            TestClient probe;
            if (probe.connect(port, 500)) return true;
            QTest::qWait(100);
        }
        return false;
    }

private slots:
    void publisherRoundTrip() {
        if (!run("xdotool", {"version"}) || !run("curl", {"--version"})) QSKIP("needs xdotool and curl");
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) QSKIP("needs an X display (xvfb-run)");
        measureTwin();
        QVERIFY(!at_.empty());

        TempDir data;
        const std::string bytes("PK\x03\x04 update 1.0.2\0\xff", 20);
        const QString file = QString::fromStdString((data.path() / "app-1.0.2.zip").string());
        std::ofstream(file.toStdString(), std::ios::binary) << bytes;
        const QString typo = QString::fromStdString((data.path() / "app-1.0.3.zp").string());
        const int port = pickFreePort();

        QProcess program;
        QVERIFY(startProgram(program, data));
        QVERIFY(clickAt(origin_ + tab_[1]));
        QVERIFY(setBox("编辑框_服务器配置_工作端口", QString::number(port)));
        QVERIFY(setBox("编辑框_服务器配置_监听IP", "127.0.0.1"));
        QVERIFY(setBox("编辑框_服务器配置_监听线程数", "10"));
        QVERIFY(clickAt(origin_ + tab_[0]));
        QVERIFY(click("按钮_启动所有服务"));
        QVERIFY(waitListening(port));

        QVERIFY(clickAt(origin_ + tab_[2]));
        QVERIFY(setBox("编辑框_项目名称", "demo"));
        QVERIFY(setBox("编辑框_是否更新", "1"));
        QVERIFY(setBox("编辑框_最新版本号", "1.0.2"));
        QVERIFY(setBox("编辑框_更新地址", "https://dl.example/app-1.0.2.zip"));
        QVERIFY(setBox("编辑框_更新文件路径", file));
        QVERIFY(click("按钮_新增项目"));
        // The box that reports the loaded file's size and digest.
        QVERIFY(dismissMessageBoxes());
        const std::map<const char*, QByteArray> served = {
            {"sfgx", "1"},
            {"zxbbh", "1.0.2"},
            {"gxdz", "https://dl.example/app-1.0.2.zip"},
            {"gxwj", QByteArray(bytes.data(), static_cast<int>(bytes.size()))},
        };
        for (const auto& [key, want] : served) QCOMPARE(curl(port, key).value_or("(failed)"), want);

        // A mistyped path: refused with a box, the served values unchanged.
        QVERIFY(clickAt(origin_ + firstRow_));
        QVERIFY(setBox("编辑框_最新版本号", "1.0.3"));
        QVERIFY(setBox("编辑框_更新文件路径", typo));
        QVERIFY(click("按钮_修改项目"));
        QCOMPARE(waitForMessageBoxes().size(), 1);
        for (const auto& [key, want] : served) QCOMPARE(curl(port, key).value_or("(failed)"), want);
        QVERIFY(dismissMessageBoxes());

        QVERIFY(closeProgram(program));
        // The process ended without stopping the server first: nothing listens now.
        TestClient gone;
        QVERIFY(!gone.connect(port, 1000));

        // Started again: the port is back in its box and the project in the table.
        QProcess again;
        QVERIFY(startProgram(again, data));
        QVERIFY(clickAt(origin_ + tab_[0]));
        QVERIFY(click("按钮_启动所有服务"));
        QVERIFY(waitListening(port));
        for (const auto& [key, want] : served) QCOMPARE(curl(port, key).value_or("(failed)"), want);
        QVERIFY(closeProgram(again));
    }

    void prescribedSignalsReachTheWindow() {
        if (!run("xdotool", {"version"}) || !run("curl", {"--version"})) QSKIP("needs xdotool and curl");
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) QSKIP("needs an X display (xvfb-run)");
        if (at_.empty()) measureTwin();
        QVERIFY(!at_.empty());

        TempDir data;
        QVERIFY(writeTable(data, "1.0"));
        const auto log = data.path() / "access.log";
        const int port = pickFreePort();
        QProcess program;
        QVERIFY(startProgram(program, data));
        const auto pid = static_cast<pid_t>(program.processId());
        QVERIFY(clickAt(origin_ + tab_[1]));
        QVERIFY(setBox("编辑框_服务器配置_工作端口", QString::number(port)));
        QVERIFY(setBox("编辑框_服务器配置_监听IP", "127.0.0.1"));
        QVERIFY(setBox("编辑框_服务器配置_监听线程数", "10"));
        QVERIFY(setBox("编辑框_服务器配置_访问日志", QString::fromStdString(log.string())));
        QVERIFY(clickAt(origin_ + tab_[0]));
        QVERIFY(click("按钮_启动所有服务"));
        QVERIFY(waitListening(port));
        QCOMPARE(curl(port, "zxbbh").value_or("(failed)"), QByteArray("1.0"));
        QTRY_VERIFY_WITH_TIMEOUT(fileText(log).find("/gx/demo/zxbbh") != std::string::npos, 10000);

        // logrotate: the file renamed, then SIGUSR1; the next line goes to a new file.
        std::filesystem::rename(log, data.path() / "access.log.1");
        QCOMPARE(::kill(pid, SIGUSR1), 0);
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(log), 10000);
        QCOMPARE(curl(port, "sfgx").value_or("(failed)"), QByteArray("1"));
        QTRY_VERIFY_WITH_TIMEOUT(fileText(log).find("/gx/demo/sfgx") != std::string::npos, 10000);
        QCOMPARE(fileText(data.path() / "access.log.1").find("/gx/demo/sfgx"), std::string::npos);
        QCOMPARE(program.state(), QProcess::Running);

        // Another program replaced the table; SIGHUP reads it again.
        QVERIFY(writeTable(data, "2.0"));
        QCOMPARE(::kill(pid, SIGHUP), 0);
        QTRY_COMPARE_WITH_TIMEOUT(curl(port, "zxbbh").value_or("(failed)"), QByteArray("2.0"), 10000);
        QCOMPARE(program.state(), QProcess::Running);

        // SIGTERM, then in a second run SIGINT: the window closes as by its
        // close button, with what was typed since it opened saved.
        const auto ini = data.path() / "velmora-update-server" / "To configure" / "自动更新服务器" / "pz.ini.ini";
        const std::pair<int, const char*> stops[] = {{SIGTERM, "7"}, {SIGINT, "9"}};
        for (const auto& [sig, timeout] : stops) {
            QProcess* p = &program;
            QProcess next;
            if (sig != SIGTERM) {
                QVERIFY(startProgram(next, data));
                p = &next;
            }
            QVERIFY(clickAt(origin_ + tab_[1]));
            QVERIFY(setBox("编辑框_服务器配置_超时时间", QString::fromLatin1(timeout)));
            QCOMPARE(::kill(static_cast<pid_t>(p->processId()), sig), 0);
            QVERIFY(p->waitForFinished(30000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
            QCOMPARE(readProfileString(FsPath(ini.string()), utf8ToGbk("编辑框"),
                                       utf8ToGbk("编辑框_服务器配置_超时时间")),
                     std::string(timeout));
        }
        // The reloaded table is what the window saved at its close.
        const QByteArray before = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data.path().string()));
        MemDatabase saved;
        QVERIFY(saved.open(projectTableFile(), {}));
        qputenv("XDG_DATA_HOME", before);
        QVERIFY(saved.find("demo", 2));
        QCOMPARE(saved.getValue(4), std::string("2.0"));
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::RealWindowE2eTest)
#include "real_window_e2e_test.moc"
