#include "app/window/run_window.h"

#include <QApplication>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "app/window/main_window.h"
#include "app/window/message_notifier.h"
#include "app/window/project_tab.h"
#include "app/window/release_counts_saving.h"
#include "app/window/server_tab.h"
#include "app/window/translations.h"
#include "app/window/window_signals.h"
#include "net/tcp_server.h"
#include "platform/drive_paths.h"
#include "projects/project_table_file.h"
#include "projects/table_folder.h"
#include "service/stats_names.h"
#include "service/update_service.h"
#include "stats/stats_file.h"
#include "stats/stats_saver.h"

namespace velmora {

int runWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!loadChineseTranslations(app)) {
        std::fprintf(stderr, "Qt's Chinese texts (qtbase_zh_CN.qm, package qt6-translations-l10n) are missing; "
                             "standard buttons and menus stay English\n");
    }
    MessageNotifier notifier;
    UpdateService service(&notifier);
    // What saves ended by a crash left beside the table goes, before the
    // window takes the table (no save holds its lock then).
    TableFolder::removeLeftoversOf(driveRoot(), projectTableFile().str());
    // Declared before the window, which counts until it is gone; made once
    // the window has read the table, whose projects (with the public
    // folder's files) are the names the file keeps.
    std::unique_ptr<StatsSaver> saverHolder;
    std::unique_ptr<ReleaseCountsSaver> releaseCountsSaver;
    MainWindow window(service, notifier);
    // The counts go on from the file beside the table; what this process
    // counts is merged into it every minute and at the end.
    saverHolder = std::make_unique<StatsSaver>(
        service.stats, statsFileBeside(projectTableFile()),
        [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); },
        StatsSaver::kDefaultInterval, statsNameFilter(service));
    StatsSaver& saver = *saverHolder;
    releaseCountsSaver = saveReleaseCountsOf(service);
    // The list and the chart show the data folder's counts (a headless
    // server on the same folder counts into the same file), and a renamed
    // project takes its counts along.
    window.projectTab().setCountsSource([&saver] { return saver.folderCounts(); });
    window.projectTab().setRenameHook([&saver](const Text& from, const Text& to) { saver.renameProject(from, to); });
    window.projectTab().refreshCounts();
    // A message box left open must not keep the program alive.
    QObject::connect(&window, &MainWindow::closed, &app, &QApplication::quit, Qt::QueuedConnection);
    // The signals the headless server takes, with the same meaning.
    WindowSignals prescribed;
    QObject::connect(&prescribed, &WindowSignals::closeRequested, &window, &QWidget::close);
    QObject::connect(&prescribed, &WindowSignals::reloadRequested, &window,
                     [&window] { window.projectTab().reloadTable(); });
    QObject::connect(&prescribed, &WindowSignals::reopenRequested, &window,
                     [&window] { window.serverTab().reopenAccessLog(); });
    window.show();
    const int code = app.exec();
    if (serverStatus(service.httpServer.serverNumber()).running) {
        // Everything is saved; the engine's threads are not waited for.
        saver.stop();
        releaseCountsSaver.reset();
        std::fflush(nullptr);
        _exit(code);
    }
    return code;
}

}  // namespace velmora
