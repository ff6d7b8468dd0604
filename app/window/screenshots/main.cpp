// Writes one PNG per tab of the window, with ten projects listed (the list
// shows them all at the window's first size), the chart of one with a month
// of counts, and the server running on loopback (the server tab shows the running state),
// one of the message box that reports a loaded update file, and one of the
// project tab's release history with a staged release under way, into the folder
// given as the argument. The window works on a fresh data folder inside
// that folder, so the publisher's own table is never touched.
//   velmora-window-screenshots OUT_DIR
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/service_control.h"
#include "app/window/main_window.h"
#include "app/window/message_notifier.h"
#include "app/window/project_tab.h"
#include "app/window/translations.h"
#include "platform/text_codec.h"
#include "service/update_service.h"
#include "stats/stats_history.h"

namespace {

void type(velmora::MainWindow& window, const char* name, const QString& text) {
    window.findChild<QLineEdit*>(QString::fromUtf8(name))->setText(text);
}

// A loopback port that was free a moment ago.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 8080;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out + "/data");
    setenv("XDG_DATA_HOME", QString(out + "/data").toLocal8Bit().constData(), 1);

    QApplication app(argc, argv);
    velmora::loadChineseTranslations(app);
    velmora::MessageNotifier notifier;
    velmora::UpdateService service(&notifier);
    velmora::MainWindow window(service, notifier);
    window.show();

    const QString file = out + "/data/setup-2.1.0.zip";
    std::ofstream(file.toStdString(), std::ios::binary) << "update bytes";
    struct Project {
        const char* name;
        const char* flag;
        const char* version;
        const char* address;
        QString path;
    };
    const Project projects[] = {
        {"demo", "1", "2.1.0", "https://www.example.com/demo.zip", file},
        {"测试项目", "0", "1.0.3", "https://www.example.com/ce.zip", QString()},
        {"记账本", "1", "3.2", "https://www.example.com/jzb.zip", QString()},
        {"图片查看器", "1", "5.0.1", "https://www.example.com/viewer-5.0.1.zip", QString()},
        {"notes", "0", "0.9", "https://www.example.com/notes.zip", QString()},
        {"备份工具", "1", "2.4", "https://www.example.com/backup-2.4.zip", QString()},
        {"player", "1", "12.0.7", "https://www.example.com/player/12.0.7/setup.zip", QString()},
        {"输入法", "0", "8.1", "https://www.example.com/ime.zip", QString()},
        {"sync-client", "1", "1.12.3", "https://www.example.com/sync-1.12.3.zip", QString()},
        {"计算器", "1", "1.0.1", "https://www.example.com/calc.zip", QString()},
    };
    velmora::ProjectTab& tab = window.projectTab();
    for (const Project& p : projects) {
        type(window, "编辑框_项目名称", QString::fromUtf8(p.name));
        type(window, "编辑框_是否更新", QString::fromUtf8(p.flag));
        type(window, "编辑框_最新版本号", QString::fromUtf8(p.version));
        type(window, "编辑框_更新地址", QString::fromUtf8(p.address));
        type(window, "编辑框_更新文件路径", p.path);
        window.findChild<QPushButton*>(QStringLiteral("按钮_新增项目"))->click();
        // Each change runs beside the window; the next waits for it.
        if (tab.changeRunning()) {
            QEventLoop wait;
            QObject::connect(&tab, &velmora::ProjectTab::changeFinished, &wait, &QEventLoop::quit);
            wait.exec();
        }
    }
    // The box that reported the first project's update file.
    int failures = 0;
    for (int n = 0; n < 5; ++n) app.processEvents();
    const QList<QMessageBox*> boxes = window.findChildren<QMessageBox*>();
    if (!boxes.isEmpty()) {
        const QString path = out + "/4-message.png";
        if (!boxes.first()->grab().save(path)) ++failures;
        std::printf("%s\n", path.toLocal8Bit().constData());
    }
    for (QMessageBox* box : boxes) box->close();

    // A month of counts, as the statistics file beside the table brings them
    // back at a start: a release a fortnight ago, checks every day.
    velmora::StatsHistory month;
    const velmora::DayNumber today = service.stats.today();
    for (int back = 29; back >= 0; --back) {
        velmora::DayCounts day;
        const uint64_t wave = static_cast<uint64_t>((back * 37) % 23);
        day.projects["demo"][velmora::QueryKey::Sfgx] = 60 + wave * 3 + (back < 14 ? 40 : 0);
        day.projects["demo"][velmora::QueryKey::Gxwj] = back == 14 ? 70 : back < 14 ? 4 + wave : wave / 4;
        day.projects[velmora::utf8ToGbk("测试项目")][velmora::QueryKey::Sfgx] = 10 + wave;
        month.add(today - back, day);
    }
    service.stats.restore(month);

    // The server tab shows a running server, on loopback at a free port.
    type(window, "编辑框_服务器配置_工作端口", QString::number(freeLoopbackPort()));
    type(window, "编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
    type(window, "编辑框_服务器配置_监听线程数", QStringLiteral("10"));
    window.findChild<QPushButton*>(QStringLiteral("按钮_启动所有服务"))->click();
    window.findChild<QPushButton*>(QStringLiteral("按钮_刷新服务器情况"))->click();
    auto* list = window.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    list->setCurrentItem(list->topLevelItem(0));
    window.projectTab().refreshCounts();

    const QString state = window.findChild<QLineEdit*>(QStringLiteral("编辑框_服务器_状态"))->text();
    if (!state.startsWith(QStringLiteral("运行状态:服务运行"))) {
        std::fprintf(stderr, "the server did not start: %s\n", state.toUtf8().constData());
        ++failures;
    }
    const char* files[] = {"1-server.png", "2-settings.png", "3-projects.png"};
    for (int i = 0; i < window.tabs().count(); ++i) {
        window.tabs().setCurrentIndex(i);
        for (int n = 0; n < 5; ++n) app.processEvents();
        const QString path = out + "/" + files[i];
        if (!window.grab().save(path)) ++failures;
        std::printf("%s\n", path.toLocal8Bit().constData());
    }

    // The project tab's release page: demo's history (2.1.0, then 2.1.1 by
    // 修改), a staged release of 2.2.0 to 10 % of the clients under way, and
    // what each release answered.
    window.tabs().setCurrentIndex(2);
    auto press = [&](const char* name) {
        window.findChild<QPushButton*>(QString::fromUtf8(name))->click();
        if (tab.changeRunning()) {
            QEventLoop wait;
            QObject::connect(&tab, &velmora::ProjectTab::changeFinished, &wait, &QEventLoop::quit);
            wait.exec();
        }
        for (QMessageBox* box : window.findChildren<QMessageBox*>()) box->close();
    };
    list->setCurrentItem(list->topLevelItem(0));
    type(window, "编辑框_最新版本号", QStringLiteral("2.1.1"));
    press("按钮_修改项目");
    const QString staged = out + "/data/setup-2.2.0.zip";
    std::ofstream(staged.toStdString(), std::ios::binary) << "staged update bytes";
    type(window, "编辑框_最新版本号", QStringLiteral("2.2.0"));
    type(window, "编辑框_更新文件路径", staged);
    type(window, "编辑框_发布比例", QStringLiteral("10"));
    press("按钮_分阶段发布");
    const std::pair<uint64_t, uint64_t> answered[] = {{1, 9120}, {2, 4310}, {3, 388}};
    for (const auto& [release, checks] : answered) {
        velmora::ReleaseCounter* counter = service.releaseCounts.counterFor("demo", release);
        counter->checks.store(checks);
        counter->downloads.store(checks / 9);
    }
    tab.details().setCurrentIndex(1);
    tab.refreshCounts();
    for (int n = 0; n < 5; ++n) app.processEvents();
    const QString releases = out + "/5-releases.png";
    if (!service.staged || !service.staged->findStaged("demo")) {
        std::fprintf(stderr, "the staged release did not start\n");
        ++failures;
    }
    if (!window.grab().save(releases)) ++failures;
    std::printf("%s\n", releases.toLocal8Bit().constData());

    window.close();
    velmora::stopAllServices(service);
    return failures == 0 ? 0 : 1;
}
