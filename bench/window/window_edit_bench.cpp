// The window's 新增 and 修改 with a large update file while a client keeps
// asking another project's version: how long each change takes, the answer
// times of that client during it (p50, p99, max) and the longest pause of
// the window thread (the gap between two ticks of a 10 ms timer, or the time
// a click kept the thread: how late a repaint can come). The client means to
// ask once a millisecond; an answer that keeps it waiting longer also counts
// the queries it could not send meanwhile, each with the wait it would have
// had (the correction for coordinated omission), so that a stall weighs in
// the percentiles as it does for many clients. Runs the window offscreen in this process; it only
// clicks the buttons and waits until the list shows the change, so the same
// source measures an older build of the window too.
//   window_edit_bench [MB]      (150 by default)
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/service_control.h"
#include "app/window/main_window.h"
#include "app/window/message_notifier.h"
#include "service/update_service.h"
#include "test_support/temp_dir.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// The pace the client means to ask at.
constexpr double kIntervalMs = 1.0;

class QueryLoop {
public:
    explicit QueryLoop(int port) : thread_([this, port] { run(port); }) {}
    ~QueryLoop() {
        stop_.store(true);
        thread_.join();
    }
    std::vector<double> msSince(Clock::time_point t) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<double> out;
        for (const auto& [at, ms] : answers_) {
            if (at >= t) out.push_back(ms);
        }
        return out;
    }
    int failures() const { return failures_.load(); }

private:
    void run(int port) {
        const auto end = Clock::now() + std::chrono::minutes(10);
        TestClient c;
        bool connected = false;
        for (int i = 0; i < 5'000'000 && !stop_.load() && Clock::now() < end; ++i) {
            if (!connected) connected = c.connect(port);
            const auto sent = Clock::now();
            std::optional<HttpReply> r;
            if (connected && c.send("GET /gx/other/zxbbh HTTP/1.1\r\nHost: b\r\n\r\n")) r = c.readReply(30000);
            if (!r) {
                ++failures_;
                c.close();
                connected = false;
                continue;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            std::lock_guard<std::mutex> hold(mutex_);
            answers_.emplace_back(sent, ms);
            for (double missed = ms - kIntervalMs; missed > kIntervalMs; missed -= kIntervalMs) {
                answers_.emplace_back(sent, missed);
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, double>> answers_;  // guarded by mutex_
    std::thread thread_;
};

double at(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const size_t mb = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 150;
    TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    MessageNotifier notifier;
    UpdateService service(&notifier);
    MainWindow window(service, notifier);
    window.show();
    auto box = [&](const char* name) { return window.findChild<QLineEdit*>(QString::fromUtf8(name)); };
    auto button = [&](const char* name) { return window.findChild<QPushButton*>(QString::fromUtf8(name)); };
    auto* list = window.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));

    const int port = pickFreePort();
    box("编辑框_服务器配置_工作端口")->setText(QString::number(port));
    box("编辑框_服务器配置_监听IP")->setText(QStringLiteral("127.0.0.1"));
    box("编辑框_服务器配置_监听线程数")->setText(QStringLiteral("10"));
    button("按钮_启动所有服务")->click();

    const std::string file = (data.path() / "update.bin").string();
    {
        std::ofstream out(file, std::ios::binary);
        std::string piece(1 << 20, '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31 % 251);
        for (size_t i = 0; i < mb; ++i) out << piece;
    }

    // Runs one change: fills the boxes, clicks, and waits (with the window
    // thread's timers running) until the list shows it and 新增 is enabled.
    auto change = [&](const char* what, int row, const QString& name, const QString& version, const QString& path,
                      QueryLoop* client) {
        if (row >= 0) list->setCurrentItem(list->topLevelItem(row));
        box("编辑框_项目名称")->setText(name);
        box("编辑框_最新版本号")->setText(version);
        box("编辑框_更新文件路径")->setText(path);
        QElapsedTimer sinceTick;
        qint64 longest = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
        QEventLoop loop;
        auto shown = [&] {
            if (!button("按钮_新增项目")->isEnabled()) return false;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                QTreeWidgetItem* item = list->topLevelItem(i);
                if (item->text(1) == name && item->text(3) == version) return true;
            }
            return false;
        };
        QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
            if (shown()) loop.quit();
        });
        const auto started = Clock::now();
        sinceTick.start();
        ticker.start(10);
        button(row < 0 ? "按钮_新增项目" : "按钮_修改项目")->click();
        // However long the click kept the thread, no repaint came meanwhile.
        longest = std::max(longest, sinceTick.elapsed());
        if (!shown()) loop.exec();
        ticker.stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // Message boxes of the change go; they are not what is measured.
        for (QMessageBox* m : window.findChildren<QMessageBox*>()) m->close();
        if (!client) return;
        const std::vector<double> answers = client->msSince(started);
        std::printf("%-34s %6.2f s  samples %7zu  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  window paused max %5lld ms\n",
                    what, seconds, answers.size(), at(answers, 0.5), at(answers, 0.99), at(answers, 1.0),
                    static_cast<long long>(longest));
        std::fflush(stdout);
    };

    change("add other (no file)", -1, QStringLiteral("other"), QStringLiteral("2.0"), QString(), nullptr);
    QueryLoop client(port);
    const QString path = QString::fromStdString(file);
    std::printf("window_edit_bench: %zu MB update file, one client asking /gx/other/zxbbh\n", mb);
    change("新增 demo with the file", -1, QStringLiteral("demo"), QStringLiteral("1.0"), path, &client);
    change("修改 demo, same path", 1, QStringLiteral("demo"), QStringLiteral("1.1"), path, &client);
    change("修改 other, version only", 0, QStringLiteral("other"), QStringLiteral("2.1"), QStringLiteral("有"),
           &client);
    std::printf("client failures: %d\n", client.failures());
    stopAllServices(service);
    window.close();
    return 0;
}
