/*
 * Builds the server tab's widgets and runs the service lifecycle from the window thread. startAll
 * checks the trusted proxies, opens the optional access log, starts the services through
 * startAllServices and fills the status boxes. stopAll undoes this and clears the boxes. Start
 * stays disabled until connectDatabase runs, and every change to it goes through setStartEnabled
 * so that startEnabledChanged follows the button. Counters are read directly after a start and on
 * each timer tick. The refresh button reads them on refreshThread_ from copies and posts the texts
 * back with a queued call. The access log reaches the service through the atomic
 * service_.accessLog pointer, which closeAccessLog clears before the log is stopped and destroyed.
 */
#include "app/window/server_tab.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <ctime>
#include <optional>
#include <unistd.h>

#include "app/foreign_settings.h"
#include "app/listen_diagnosis.h"
#include "app/service_control.h"
#include "app/start_messages.h"
#include "app/window/gbk_qt.h"
#include "app/window/window_widgets.h"
#include "config/notifier.h"
#include "platform/clock.h"
#include "platform/text_codec.h"
#include "service/proxy_list.h"
#include "service/update_service.h"
#include "stats/access_log.h"

namespace velmora {
namespace {

// A status line: an edit box made read-only, so its text only changes through the tab's own
// setText calls.
QLineEdit* statusBox(QWidget* parent, const char* name, const char* text) {
    QLineEdit* box = makeEditBox(parent, name, text);
    box->setReadOnly(true);
    return box;
}

}  // namespace

// Every widget gets an object name so that other code, and the tests, can find it with findChild
// by that name.
ServerTab::ServerTab(UpdateService& service, Notifier& notifier, std::function<ServerSettingTexts()> settings,
                     QWidget* parent)
    : QWidget(parent), service_(service), notifier_(notifier), settings_(std::move(settings)) {
    connectButton_ = makeButton(this, "按钮_链接数据库", "链接数据库");
    startButton_ = makeButton(this, "按钮_启动所有服务", "启动所有服务");
    stopButton_ = makeButton(this, "按钮_停止所有服务", "停止所有服务");
    refreshButton_ = makeButton(this, "按钮_刷新服务器情况", "刷新服务器情况");
    // Start is unlocked only by connectDatabase; stop and refresh are unlocked only by a
    // successful startAll.
    startButton_->setEnabled(false);
    stopButton_->setEnabled(false);
    refreshButton_->setEnabled(false);

    auto* overview = new QGroupBox(QStringLiteral("服务器概况"), this);
    overview->setObjectName(QStringLiteral("分组框_服务器概况"));
    state_ = statusBox(overview, "编辑框_服务器_状态", "运行状态:服务关闭");
    startTime_ = statusBox(overview, "编辑框_服务器_启动时间", "启动时间:");
    runningTime_ = statusBox(overview, "编辑框_服务器_运行时间", "运行时间:0小时");
    auto* overviewLayout = new QVBoxLayout(overview);
    overviewLayout->addWidget(state_);
    overviewLayout->addWidget(startTime_);
    overviewLayout->addWidget(runningTime_);

    auto* http = new QGroupBox(QStringLiteral("HTTP"), this);
    http->setObjectName(QStringLiteral("分组框_HTTP"));
    idleSlots_ = statusBox(http, "编辑框_监听总数", "监听总数:0");
    connectedSlots_ = statusBox(http, "编辑框_连接总数", "连接总数:0");
    online_ = statusBox(http, "编辑框_在线总数", "在线总数:0");
    autoRefreshButton_ = makeButton(http, "按钮_自动刷新", "开启自动刷新");
    // Parented to the HTTP group so it is destroyed with the widgets; it is created stopped and
    // only toggleAutoRefresh starts it.
    timer_ = new QTimer(http);
    timer_->setObjectName(QStringLiteral("时钟_服务器情况"));
    timer_->setInterval(kRefreshPeriodMs);
    auto* httpLayout = new QVBoxLayout(http);
    httpLayout->addWidget(idleSlots_);
    httpLayout->addWidget(connectedSlots_);
    httpLayout->addWidget(online_);
    httpLayout->addWidget(autoRefreshButton_);

    auto* report = new QPlainTextEdit(this);
    report->setObjectName(QStringLiteral("编辑框_情况"));
    report->setAcceptDrops(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(connectButton_);
    buttons->addWidget(startButton_);
    buttons->addWidget(stopButton_);
    buttons->addWidget(refreshButton_);
    auto* groups = new QHBoxLayout;
    groups->addWidget(overview, 1);
    groups->addWidget(http, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addLayout(groups);
    layout->addWidget(report, 1);

    connect(connectButton_, &QPushButton::clicked, this, &ServerTab::connectDatabase);
    connect(startButton_, &QPushButton::clicked, this, &ServerTab::startAll);
    connect(stopButton_, &QPushButton::clicked, this, &ServerTab::stopAll);
    connect(refreshButton_, &QPushButton::clicked, this, &ServerTab::refreshNow);
    connect(autoRefreshButton_, &QPushButton::clicked, this, &ServerTab::toggleAutoRefresh);
    // timerFired stops the timer and starts it again itself, so each tick waits a full period
    // after the previous one's work.
    connect(timer_, &QTimer::timeout, this, &ServerTab::timerFired);

    // Between the phases of a stop the window keeps painting; clicks wait.
    service_.httpServer.setEventPump([] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
}

ServerTab::~ServerTab() {
    // The pump is removed first so that nothing the server runs after this point pumps events into
    // a tab that is being destroyed.
    service_.httpServer.setEventPump({});
    // The server no longer runs when the tab goes (the window stops it or
    // leaves the process at once).
    if (service_.accessLog.load() == accessLog_.get()) service_.accessLog.store(nullptr);
    // Needed twice over: the thread's posted call captures this, and destroying a joinable
    // std::thread calls std::terminate.
    if (refreshThread_.joinable()) refreshThread_.join();
}

void ServerTab::setStartEnabled(bool enabled) {
    startButton_->setEnabled(enabled);
    emit startEnabledChanged(enabled);
}

// The button disables itself, so this runs at most once; from then on Start is governed only by
// setStartEnabled.
void ServerTab::connectDatabase() {
    // The database settings are only kept; connecting always succeeds.
    connectButton_->setEnabled(false);
    setStartEnabled(true);
}

void ServerTab::startAll() {
    // Disabled first so a second click cannot start twice; every refusal below enables it again,
    // through startRefused or directly.
    setStartEnabled(false);
    const ServerSettingTexts settings = settings_();
    // Checked before anything opens: a mistyped proxy would otherwise leave
    // every client logged as the proxy, with nothing said.
    std::string why;
    std::string badEntry;
    // Without a source an empty string is parsed. On failure, badEntry holds the offending entry,
    // which is converted to GBK for the message.
    std::optional<ProxyList> proxies =
        ProxyList::parse(trustedProxySource_ ? trustedProxySource_() : std::string(), &why, &badEntry);
    if (!proxies) {
        startRefused(trustedProxyMessage(utf8ToGbk(badEntry)));
        return;
    }
    // The parsed list replaces the service's own before the log opens and the services start.
    service_.trustedProxies = std::move(*proxies);
    // As the headless server: a log asked for and not open is no start.
    if (const Text problem = openAccessLog(); !problem.empty()) {
        startRefused(problem);
        return;
    }
    // Any result other than Started closes the log that was opened just above, so a refused start
    // holds no file.
    const StartOutcome outcome = startAllServices(service_, settings);
    if (outcome.result != StartResult::Started) closeAccessLog();
    switch (outcome.result) {
        // A missing port only shows the message and enables Start again; unlike the refusals
        // below, it writes nothing to the log.
        case StartResult::MissingPort:
            notifier_.showMessage(missingPortMessage());
            setStartEnabled(true);
            return;
        case StartResult::PortOutOfRange:
            startRefused(portOutOfRangeMessage(settings.port));
            return;
        case StartResult::Refused:
            // The address and port that were tried are probed again, so the message can say why
            // listening there failed.
            startRefused(startFailureMessage(probeListen(outcome.listenedAddress, outcome.listenedPort),
                                             outcome.listenedAddress, outcome.listenedPort));
            return;
        case StartResult::Started:
            break;
    }
    // The only place running_ becomes true; timerFired relies on it to choose between counters and
    // empty boxes.
    running_ = true;
    stopButton_->setEnabled(true);
    refreshButton_->setEnabled(true);
    const Text running = runningStateText(outcome.listenedAddress, outcome.listenedPort);
    state_->setText(fromGbk(running));
    // The start time is turned into a zero-initialised local tm before it is formatted.
    std::tm local{};
    localTimeOf(service_.serverStartTime, local);
    startTime_->setText(fromGbk(startTimeText(local)));
    // Counters of an earlier run are not this run's.
    showStatus(readStatus());
    log(running);
}

Text ServerTab::openAccessLog() {
    // The source is read at each start. An empty name means no log and counts as success,
    // returning an empty Text.
    const std::string file = accessLogSource_ ? accessLogSource_() : std::string();
    if (file.empty()) return {};
    // The path comes from the settings file: as root, only from root's own.
    const std::string refusal = foreignSettingsRefusal(service_.configStore.localIniPath(), ::geteuid());
    if (!refusal.empty()) return utf8ToGbk("访问日志未打开: " + refusal);
    // The writer's messages reach the log through the window thread.
    accessLog_ = std::make_unique<AccessLog>(FsPath(file), [this](const std::string& message) {
        QMetaObject::invokeMethod(this, [this, message] { log(utf8ToGbk(message)); }, Qt::QueuedConnection);
    });
    std::string why;
    if (!accessLog_->start(&why)) {
        // Clears the pointer, stops the log and destroys it, so a failed open leaves no log held.
        closeAccessLog();
        return utf8ToGbk("访问日志无法打开: " + why);
    }
    // Published to the service only after start() succeeded, so the server never sees an unstarted
    // log.
    service_.accessLog.store(accessLog_.get());
    return {};
}

void ServerTab::reopenAccessLog() {
    // Does nothing when no log is open, for example before a start or after a stop.
    if (accessLog_) accessLog_->requestReopen();
}

void ServerTab::closeAccessLog() {
    // The order matters: the service loses the pointer first, then the log is stopped, then it is
    // freed.
    service_.accessLog.store(nullptr);
    if (accessLog_) accessLog_->stop();
    accessLog_.reset();
}

void ServerTab::startRefused(const Text& message) {
    notifier_.showMessage(message);
    log(message);
    setStartEnabled(true);
}

void ServerTab::log(const Text& line) {
    // The log is opened lazily, by the first line written.
    if (!log_.isOpen()) log_.open(utf8ToGbk("自动更新服务器"));
    log_.writeLine(line);
}

void ServerTab::showStopped() {
    state_->setText(fromGbk(stoppedStateText()));
    clearRunningBoxes();
}

void ServerTab::clearRunningBoxes() {
    startTime_->setText(QStringLiteral("启动时间:"));
    runningTime_->setText(QStringLiteral("运行时间:0小时"));
    idleSlots_->setText(QStringLiteral("监听总数:0"));
    connectedSlots_->setText(QStringLiteral("连接总数:0"));
    online_->setText(QStringLiteral("在线总数:0"));
}

void ServerTab::stopAll() {
    // stopAllServices lets events through between its phases. The stopping_ flag makes any
    // re-entry during that time return at once, and the timer is stopped so no tick runs in
    // between.
    if (stopping_) return;
    stopping_ = true;
    timer_->stop();
    const bool stopped = stopAllServices(service_);
    stopping_ = false;
    // When the stop fails, running_, the log and the buttons stay as they were, and the timer is
    // not started again.
    if (!stopped) return;
    running_ = false;
    closeAccessLog();
    setStartEnabled(true);
    stopButton_->setEnabled(false);
    refreshButton_->setEnabled(false);
    state_->setText(fromGbk(stoppedStateText()));
    // Nothing runs: no start time, no running time, no connections.
    clearRunningBoxes();
    log(stoppedStateText());
}

ServerStatusTexts ServerTab::readStatus() {
    // The running time is counted from serverStartTime up to the current wall-clock time.
    return serverStatusTexts(service_.httpServer, service_.onlineCount.load(), service_.serverStartTime,
                             std::time(nullptr));
}

void ServerTab::showStatus(const ServerStatusTexts& texts) {
    idleSlots_->setText(fromGbk(texts.idleSlots));
    connectedSlots_->setText(fromGbk(texts.connectedSlots));
    online_->setText(fromGbk(texts.online));
    runningTime_->setText(fromGbk(texts.runningTime));
}

void ServerTab::refreshNow() {
    // The previous thread must be joined before it is replaced, because assigning to a joinable
    // std::thread terminates.
    if (refreshThread_.joinable()) refreshThread_.join();  // long done: it only reads two counters
    // Copies of what the window thread owns; the thread reads the counters
    // under the engine's lock and hands the texts back.
    TcpServer server = service_.httpServer;
    // The copy loses the event pump, so the worker thread never calls processEvents, which belongs
    // to the window thread.
    server.setEventPump({});
    const int32_t online = service_.onlineCount.load();
    const std::time_t start = service_.serverStartTime;
    // Everything is captured by value except this, which is used only inside the queued call that
    // runs on the window thread.
    refreshThread_ = std::thread([this, server, online, start] {
        const ServerStatusTexts texts = serverStatusTexts(server, online, start, std::time(nullptr));
        // The destructor waits for this thread, so the tab still exists.
        QMetaObject::invokeMethod(this, [this, texts] { showStatus(texts); }, Qt::QueuedConnection);
    });
}

void ServerTab::timerFired() {
    // Stopping and starting again resets the countdown, so a slow tick does not make the next one
    // come early.
    timer_->stop();
    // A stopped server has no running time to count from its last start.
    if (running_) {
        showStatus(readStatus());
    } else {
        clearRunningBoxes();
    }
    timer_->start(kRefreshPeriodMs);
}

void ServerTab::toggleAutoRefresh() {
    // The button's text is the state: "开启自动刷新" means auto-refresh is off. Turning it on shows
    // nothing at once; the first update comes after kRefreshPeriodMs (60000 ms).
    if (autoRefreshButton_->text() == QStringLiteral("开启自动刷新")) {
        autoRefreshButton_->setText(QStringLiteral("关闭自动刷新"));
        timer_->start(kRefreshPeriodMs);
    } else {
        autoRefreshButton_->setText(QStringLiteral("开启自动刷新"));
        timer_->stop();
    }
}

}  // namespace velmora
