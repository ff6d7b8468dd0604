// 新增 and 修改 with a large update file while a client keeps asking another
// project's version: the click returns at once (the change runs on a
// worker), the store lock is free whenever the worker reports progress,
// the window thread keeps running its timers, and every query is answered.
// The figures (answer p50/p99/max, the longest pause of the window thread)
// are printed; bench/window_edit_bench measures them at 150 MB against an
// older build. VELMORA_LARGE_FILE_MB sets the file's size (default 64).
#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/window/project_tab.h"
#include "app/window/tests/window_fixture.h"
#include "platform/text_codec.h"
#include "test_support/test_client.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

size_t fileBytes() {
    const QByteArray mb = qgetenv("VELMORA_LARGE_FILE_MB");
    const size_t n = mb.isEmpty() ? 64 : static_cast<size_t>(std::max(1, mb.toInt()));
    return n << 20;
}

// Asks /gx/other/zxbbh over one keep-alive connection until told to stop
// (at most 5 minutes and 2,000,000 queries), noting each answer's time.
class QueryLoop {
public:
    explicit QueryLoop(int port) : thread_([this, port] { run(port); }) {}
    ~QueryLoop() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Answer times in microseconds from `since` on.
    std::vector<int64_t> latenciesSince(Clock::time_point since) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<int64_t> out;
        for (const auto& [at, us] : answers_) {
            if (at >= since) out.push_back(us);
        }
        return out;
    }
    int failures() const { return failures_.load(); }

private:
    void run(int port) {
        const auto end = Clock::now() + std::chrono::minutes(5);
        TestClient c;
        bool connected = c.connect(port);
        for (int i = 0; i < 2000000 && !stop_.load() && Clock::now() < end; ++i) {
            if (!connected) connected = c.connect(port);
            const auto sent = Clock::now();
            if (!connected || !c.send("GET /gx/other/zxbbh HTTP/1.1\r\nHost: t\r\n\r\n")) {
                ++failures_;
                connected = false;
                continue;
            }
            std::optional<HttpReply> r = c.readReply(10000);
            const auto got = Clock::now();
            if (!r || r->body != "2.0") {
                ++failures_;
                c.close();
                connected = false;
                continue;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            answers_.emplace_back(sent, std::chrono::duration_cast<std::chrono::microseconds>(got - sent).count());
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, int64_t>> answers_;  // guarded by mutex_
    std::thread thread_;
};

int64_t percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

class LargeUpdateFileTest : public QObject {
    Q_OBJECT

private slots:
    void changesWithALargeFileStallNeitherClientsNorTheWindow() {
        WindowFixture f;
        const int port = pickFreePort();
        f.type("编辑框_服务器配置_工作端口", QString::number(port));
        f.type("编辑框_服务器配置_监听IP", QStringLiteral("127.0.0.1"));
        f.type("编辑框_服务器配置_监听线程数", QStringLiteral("10"));
        f.button("按钮_启动所有服务")->click();
        QVERIFY(f.button("按钮_停止所有服务")->isEnabled());
        f.type("编辑框_项目名称", QStringLiteral("other"));
        f.type("编辑框_最新版本号", QStringLiteral("2.0"));
        QVERIFY(f.press("按钮_新增项目"));

        const size_t size = fileBytes();
        const std::string file = (f.root() / "big-update.zip").string();
        {
            std::ofstream out(file, std::ios::binary);
            std::string piece(1 << 20, '\0');
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i % 253);
            for (size_t done = 0; done < size; done += piece.size()) out << piece;
        }

        ProjectTab& tab = f.window().projectTab();
        auto* list = f.find<QTreeWidget>("超级列表框1");
        // The window thread's pauses: the longest gap between two ticks of a
        // 10 ms timer while a change runs.
        QElapsedTimer sinceTick;
        int64_t longestPauseMs = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&] {
            longestPauseMs = std::max<int64_t>(longestPauseMs, sinceTick.restart());
        });
        // How long the window thread waits for the store lock whenever the
        // worker reports progress (the worker never holds it then).
        int64_t longestLockWaitUs = 0;
        int progressReports = 0;
        QueryLoop client(port);
        QTRY_VERIFY(!client.latenciesSince(Clock::now() - std::chrono::hours(1)).empty());

        struct Step {
            const char* what;
            int row;  // -1: a new project
            QString name, version, path;
        };
        const QString path = QString::fromStdString(file);
        const Step steps[] = {
            {"新增 demo with the file", -1, "demo", "1.0", path},
            {"修改 demo, same path", 1, "demo", "1.1", path},
            {"修改 only the version of other", 0, "other", "2.0", QString()},
        };
        for (const Step& s : steps) {
            if (s.row >= 0) list->setCurrentItem(list->topLevelItem(s.row));
            f.type("编辑框_项目名称", s.name);
            f.type("编辑框_最新版本号", s.version);
            f.type("编辑框_更新文件路径", s.path.isEmpty() ? QStringLiteral("有") : s.path);
            longestPauseMs = 0;
            const auto started = Clock::now();
            sinceTick.start();
            ticker.start();
            QMetaObject::Connection probe = connect(
                &tab, &ProjectTab::progressReported, this, [&] {
                    ++progressReports;
                    const auto t0 = Clock::now();
                    std::lock_guard<Lock> hold(f.service().storeLock);
                    longestLockWaitUs = std::max<int64_t>(
                        longestLockWaitUs,
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
                });
            f.button(s.row < 0 ? "按钮_新增项目" : "按钮_修改项目")->click();
            // The click has returned while the change goes on.
            QVERIFY(tab.changeRunning());
            QVERIFY(!f.button("按钮_新增项目")->isEnabled());
            QVERIFY(f.waitForChange());
            ticker.stop();
            disconnect(probe);
            const std::vector<int64_t> answers = client.latenciesSince(started);
            qInfo("%s (%zu MB): %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms; window thread paused "
                  "at most %lld ms; store lock waited at most %lld us",
                  s.what, size >> 20, answers.size(), percentile(answers, 0.50) / 1000.0,
                  percentile(answers, 0.99) / 1000.0, percentile(answers, 1.0) / 1000.0,
                  static_cast<long long>(longestPauseMs), static_cast<long long>(longestLockWaitUs));
            // Liveness only: far above what a working change costs.
            QVERIFY(percentile(answers, 1.0) < 5'000'000);
            QVERIFY(longestPauseMs < 5000);
            QCOMPARE(f.takeMessages().size(), s.path.isEmpty() ? 0 : 1);
        }
        QVERIFY(progressReports > 0);
        QVERIFY(longestLockWaitUs < 1'000'000);
        client.stop();
        QCOMPARE(client.failures(), 0);
        QCOMPARE(list->topLevelItem(1)->text(5), QStringLiteral("有"));
        QVERIFY(list->topLevelItem(1)->toolTip(5).contains(QString::number(size)));
        std::optional<HttpReply> data = httpGet(port, "/gx/demo/gxwj");
        QVERIFY(data && data->body.size() == size);
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::LargeUpdateFileTest)
#include "large_update_file_test.moc"
