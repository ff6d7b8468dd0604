#pragma once
// The tab "服务器情况": start and stop all services, the start and running
// time, the three counters (refreshed on demand or every minute) and the
// box that receives the API description.
//
// Start, stop and the timer run on the window's thread; the refresh button
// reads the counters on a short-lived thread of its own and shows them
// through the window's thread.
#include <QWidget>
#include <functional>
#include <memory>
#include <thread>

#include "app/server_settings.h"
#include "app/server_status.h"
#include "config/logger.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace velmora {

class AccessLog;
class Notifier;
class UpdateService;

class ServerTab : public QWidget {
    Q_OBJECT
public:
    // `settings` reads the settings tab at the moment of a start.
    ServerTab(UpdateService& service, Notifier& notifier, std::function<ServerSettingTexts()> settings,
              QWidget* parent = nullptr);
    // Waits for a refresh thread still reading the counters.
    ~ServerTab() override;

    // The auto-refresh period.
    static constexpr int kRefreshPeriodMs = 60000;

    // The server is not running (the window was just created): the state,
    // start time, running time and counters show their form texts, not what
    // the settings store brought back from an earlier run.
    void showStopped();
    // Where the access log goes (local name, UTF-8; empty: none), read at
    // each start. Without it there is no access log.
    void setAccessLogSource(std::function<std::string()> source) { accessLogSource_ = std::move(source); }
    // The trusted proxies as the settings hold them (UTF-8), read at each
    // start; a start with an entry that is no address is refused.
    void setTrustedProxySource(std::function<std::string()> source) { trustedProxySource_ = std::move(source); }
    // Opens the running server's access log again by its name (SIGUSR1,
    // after logrotate renamed it); nothing without one.
    void reopenAccessLog();

signals:
    // "按钮_启动所有服务" was enabled or disabled.
    void startEnabledChanged(bool enabled);

public slots:
    void connectDatabase();   // "按钮_链接数据库"
    void startAll();          // "按钮_启动所有服务"
    void stopAll();           // "按钮_停止所有服务"
    void refreshNow();        // "按钮_刷新服务器情况"
    void timerFired();        // "时钟_服务器情况"
    void toggleAutoRefresh(); // "按钮_自动刷新"

private:
    void setStartEnabled(bool enabled);
    // The boxes that only mean something while the server runs (start and
    // running time, the three counters) back to their form texts.
    void clearRunningBoxes();
    void showStatus(const ServerStatusTexts& texts);
    ServerStatusTexts readStatus();
    // A refused start: the message box and the log say why; start is
    // enabled again.
    void startRefused(const Text& message);
    // One line in the log "自动更新服务器" (opened at the first line).
    void log(const Text& line);
    // Opens the access log named by the settings, if any, for the next start.
    // Empty when it is open or none is asked for; otherwise why not (GBK),
    // and no log is held.
    Text openAccessLog();
    // After a stop or a refused start.
    void closeAccessLog();

    UpdateService& service_;
    Notifier& notifier_;
    std::function<ServerSettingTexts()> settings_;
    std::function<std::string()> accessLogSource_;
    std::function<std::string()> trustedProxySource_;
    // The access log of the running server; opened at a start, closed
    // after the stop. Window thread only.
    std::unique_ptr<AccessLog> accessLog_;
    QPushButton* connectButton_;
    QPushButton* startButton_;
    QPushButton* stopButton_;
    QPushButton* refreshButton_;
    QPushButton* autoRefreshButton_;
    QLineEdit* state_;
    QLineEdit* startTime_;
    QLineEdit* runningTime_;
    QLineEdit* idleSlots_;
    QLineEdit* connectedSlots_;
    QLineEdit* online_;
    QTimer* timer_;
    std::thread refreshThread_;  // the last refresh of the button; window thread only
    bool stopping_ = false;      // a stop is running (it lets events through)
    bool running_ = false;       // started and not stopped since; window thread only
    Logger log_;                 // window thread only
};

}  // namespace velmora
