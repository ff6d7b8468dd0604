#include "app/headless.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "app/headless_args.h"
#include "app/listen_diagnosis.h"
#include "app/service_control.h"
#include "config/logger.h"
#include "config/notifier.h"
#include "platform/drive_paths.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/table_folder.h"
#include "service/api_urls.h"
#include "service/release_counts_saver.h"
#include "service/stats_names.h"
#include "service/table_reloader.h"
#include "service/update_service.h"
#include "stats/access_log.h"
#include "stats/metrics_listener.h"
#include "stats/metrics_page.h"
#include "stats/stats_file.h"
#include "stats/stats_saver.h"

namespace velmora {
namespace {

// Without a window, the settings store's messages go to the error output.
class StreamNotifier : public Notifier {
public:
    explicit StreamNotifier(std::ostream& err) : err_(err) {}
    void showMessage(const Text& message) override {
        std::lock_guard<std::mutex> hold(mutex_);
        err_ << gbkToUtf8(message) << '\n';
    }

private:
    std::mutex mutex_;  // guards err_
    std::ostream& err_;
};

// Reload reports: successes on the standard output, failures on the error
// output, both in the log "自动更新服务器" below the log folder.
class ReloadReports {
public:
    ReloadReports(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
    void report(bool ok, const std::string& message) {
        std::lock_guard<std::mutex> hold(mutex_);
        (ok ? out_ : err_) << message << std::endl;
        if (!logger_.isOpen()) logger_.open(utf8ToGbk("自动更新服务器"));
        logger_.writeLine(utf8ToGbk(message));
    }
    // A message of the statistics or the access log: the error output and the log.
    void problem(const std::string& message) { report(false, message); }

private:
    std::mutex mutex_;  // guards the streams and logger_
    std::ostream& out_;
    std::ostream& err_;
    Logger logger_;
};

// One line: where the server listens, the folder it serves range requests
// from, and the API base URL of each project with the keys that complete
// it; without projects, the file the table is read from.
std::string servingLine(UpdateService& service, const std::string& address, int port) {
    const std::string host = address == "0.0.0.0" || address.empty() ? "127.0.0.1" : address;
    std::string line = "serving http://" + address + ":" + std::to_string(port) + "/ ; public folder " +
                       service.publicDir + " ; API:";
    std::lock_guard<Lock> hold(service.storeLock);
    MemDatabase& store = service.projectStore;
    store.goFirst();
    const int32_t count = store.recordCount();
    for (int32_t i = 1; i <= count; ++i) {
        line += " " + projectApiBase(host, port, store.getValue(2));
        store.skip();
    }
    if (count == 0) {
        line += " (no projects; the table is read from " + projectTableFile().str() +
                " and reloaded whenever that file is replaced)";
    } else {
        line += " (+ sfgx, zxbbh, gxdz or gxwj)";
    }
    return line;
}

// Whether the metrics listener at `metrics` would share the public
// listener's address and port (a wildcard address covers every other one).
bool sameListener(const ListenAddress& metrics, const std::string& publicAddress, int publicPort) {
    if (metrics.port != publicPort) return false;
    auto wildcard = [](const std::string& a) { return a.empty() || a == "0.0.0.0" || a == "::"; };
    return metrics.host == publicAddress || wildcard(metrics.host) || wildcard(publicAddress);
}

}  // namespace

int runHeadless(const std::vector<std::string>& args, const std::function<int()>& waitForSignal, std::ostream& out,
                std::ostream& err) {
    std::string error;
    std::optional<HeadlessArgs> parsed = parseHeadlessArgs(args, &error);
    if (!parsed) {
        err << error << '\n' << headlessUsage() << '\n';
        return kExitUsage;
    }
    if (parsed->help) {
        out << headlessUsage() << '\n';
        return kExitOk;
    }
    if (!parsed->headless) {
        // Without arguments the program opens its window (when it has one),
        // which takes no options.
        err << "the server without a window runs with --headless\n" << headlessUsage() << '\n';
        return kExitUsage;
    }

    std::optional<ListenAddress> metricsAt;
    if (parsed->metrics) {
        std::string why;
        metricsAt = parseListenAddress(*parsed->metrics, &why);
        if (!metricsAt) {
            err << "--metrics " << *parsed->metrics << ": " << why << '\n';
            return kExitUsage;
        }
    }

    // Before the first object prepares a folder below it.
    if (parsed->dataDir) setDriveRoot(*parsed->dataDir);
    StreamNotifier notifier(err);
    UpdateService service(&notifier);
    if (!service.prepare()) {
        err << "cannot read the project database " << projectTableFile().str() << ": "
            << gbkToUtf8(service.projectStore.errorText()) << " (serving without projects)\n";
    }
    // What saves ended by a crash left beside the table goes (only when no
    // save holds the table's lock; the statistics' go with the saver), before
    // the folder is watched: the lock files this may make are no change.
    TableFolder::removeLeftoversOf(driveRoot(), projectTableFile().str());
    // Watching from here on, so that no change after the first read is missed.
    ReloadReports reports(out, err);
    TableReloader reloader(service, projectTableFile().str(),
                           [&reports](bool ok, const std::string& message) { reports.report(ok, message); });
    if (parsed->publicDir) {
        // Absolute, so that the serving line tells where files come from.
        std::error_code ec;
        std::string dir = std::filesystem::absolute(*parsed->publicDir, ec).string();
        if (ec) dir = *parsed->publicDir;
        if (dir.back() != '/') dir += '/';
        service.publicDir = dir;
    }
    service.trustedProxies = parsed->trustedProxies;

    // The counts per release go beside the table on the same interval.
    ReleaseCountsSaver releaseCountsSaver(service.releaseCounts, projectTableFile().str(),
                                          std::chrono::seconds(parsed->statsIntervalSeconds),
                                          [&reports](const std::string& message) { reports.problem(message); });
    // The counts go on from the file beside the table; saved every interval
    // and at stop, after the server stopped.
    // The file keeps only counts of the table's projects and the public
    // folder's files.
    StatsSaver saver(service.stats, statsFileBeside(projectTableFile()),
                     [&reports](const std::string& message) { reports.problem(message); },
                     std::chrono::seconds(parsed->statsIntervalSeconds), statsNameFilter(service));

    ServerSettingTexts settings = readSettingTexts(
        [&service](const Text& key) { return service.configStore.readValue(key, {}, editBoxSection()); });
    if (parsed->port) {
        settings.port = *parsed->port;
    } else if (settings.port.empty() && parsed->defaultPort) {
        settings.port = *parsed->defaultPort;
    }
    if (settings.port.empty()) {
        err << gbkToUtf8(missingPortMessage()) << '\n';
        return kExitUsage;
    }

    // Every listener asked for is open before the serving line, which is
    // what callers wait for: the access log first (so that the first answer
    // is logged), then the public port, then the metrics address. A failure
    // says which and why and ends the program before that line. The access
    // log's later troubles (a full disk, a failed reopen) go to the error
    // output and the log and cost lines, never answers.
    std::unique_ptr<AccessLog> accessLog;
    if (parsed->accessLog) {
        accessLog = std::make_unique<AccessLog>(
            FsPath(*parsed->accessLog), [&reports](const std::string& message) { reports.problem(message); });
        std::string problem;
        if (!accessLog->start(&problem)) {
            accessLog->stop();
            err << "--access-log: " << problem << " (the server was not started)\n";
            return kExitStartFailed;
        }
        service.accessLog.store(accessLog.get());
    }
    // Whatever the exit, the request path no longer sees the log once the
    // server has stopped.
    struct AccessLogRelease {
        UpdateService& service;
        ~AccessLogRelease() { service.accessLog.store(nullptr); }
    } accessLogRelease{service};

    StartOutcome started = startAllServices(service, settings);
    if (started.result == StartResult::MissingPort) {
        err << gbkToUtf8(missingPortMessage()) << '\n';
        return kExitUsage;
    }
    if (started.result == StartResult::PortOutOfRange) {
        err << "port " << started.arguments.port << " is not a TCP port (1 to 65535)\n";
        return kExitUsage;
    }
    if (started.result != StartResult::Started) {
        const std::string& address = started.listenedAddress;
        const int port = started.listenedPort;
        const std::string why = diagnoseListenFailure(address, port);
        err << "cannot start the server on " << address << ":" << port;
        if (!why.empty()) err << ": " << why;
        err << '\n';
        return kExitStartFailed;
    }

    const auto startedAt = std::chrono::steady_clock::now();
    const TcpServer engine = service.httpServer;  // a handle; its counters take the engine's lock
    MetricsListener metrics([&service, engine, startedAt] {
        TcpServer server = engine;
        ServerGauges gauges;
        gauges.connections = service.onlineCount.load();
        gauges.freeSlots = server.idleSlotCount();
        gauges.uptimeSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt).count();
        gauges.tableReloads = service.tableReloads.load();
        return renderMetricsPage(service.stats.totals(), gauges) + releaseMetrics(service.releaseCounts.snapshot());
    });
    if (metricsAt) {
        std::string why;
        if (sameListener(*metricsAt, started.listenedAddress, started.listenedPort)) {
            err << "--metrics " << *parsed->metrics << ": the public listener is there; the metrics page "
                << "needs an address or port of its own (the server was not started)\n";
            stopAllServices(service);
            return kExitUsage;
        }
        if (!metrics.start(*metricsAt, &why)) {
            err << "--metrics " << *parsed->metrics << ": cannot open the metrics listener: " << why
                << " (the server was not started)\n";
            stopAllServices(service);
            return kExitStartFailed;
        }
    }

    // Where the listener really is, after the engine's defaults and the
    // address resolution.
    out << servingLine(service, started.listenedAddress, started.listenedPort) << std::endl;
    if (metricsAt) {
        out << "metrics http://" << (metricsAt->host.find(':') != std::string::npos ? "[" + metricsAt->host + "]"
                                                                                     : metricsAt->host)
            << ":" << metrics.port() << "/metrics" << std::endl;
    }

    for (;;) {
        const int sig = waitForSignal();
        if (sig == SIGHUP) {
            reloader.requestReload();
        } else if (sig == SIGUSR1) {
            if (accessLog) accessLog->requestReopen();
        } else {
            break;
        }
    }
    metrics.stop();
    stopAllServices(service);
    service.accessLog.store(nullptr);
    if (accessLog) accessLog->stop();
    saver.stop();
    return kExitOk;
}

}  // namespace velmora
