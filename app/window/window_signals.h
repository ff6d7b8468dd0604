#pragma once
// The signals that the documentation prescribes, for the program with its
// window, as the headless server takes them: SIGTERM and SIGINT ask the
// window to close (as its close button does: table and settings saved),
// SIGHUP to read the project table again, SIGUSR1 to open the access log
// again (what logrotate sends after renaming it).
//
// The handlers only write the signal's number to a pipe (the one thing a
// handler may safely do); the window thread reads the pipe through a socket
// notifier and emits the matching Qt signal there. Handlers rather than a
// blocked mask and signalfd: a blocked mask would be inherited by the
// browser that 测试所有API starts, which could then not be stopped.
//
// Owns the pipe; one instance at a time. Window thread only.
#include <QObject>

#include "platform/unique_fd.h"

class QSocketNotifier;

namespace velmora {

class WindowSignals : public QObject {
    Q_OBJECT
public:
    // Installs the four handlers (the previous actions come back with the
    // destructor).
    explicit WindowSignals(QObject* parent = nullptr);
    ~WindowSignals() override;
    WindowSignals(const WindowSignals&) = delete;
    WindowSignals& operator=(const WindowSignals&) = delete;

signals:
    void closeRequested();   // SIGTERM, SIGINT
    void reloadRequested();  // SIGHUP
    void reopenRequested();  // SIGUSR1

private:
    void readPipe();

    UniqueFd readEnd_;
    UniqueFd writeEnd_;
    QSocketNotifier* notifier_;
};

}  // namespace velmora
