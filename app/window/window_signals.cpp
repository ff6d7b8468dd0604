/*
 * Turns the signals in kSignals into Qt signals on the window thread. The constructor creates a
 * non-blocking pipe, points gWriteFd at its write end, and installs onSignal for each signal,
 * keeping the old actions in gPrevious. onSignal writes one byte per signal. The socket notifier
 * then calls readPipe, which drains the pipe and emits one Qt signal per byte. The destructor
 * restores the saved actions before it clears gWriteFd.
 */
#include "app/window/window_signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace {

// The order fixes which gPrevious slot holds each signal's earlier action.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// The pipe's write end for the handler; -1 while no instance exists.
volatile sig_atomic_t gWriteFd = -1;
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

void onSignal(int sig) {
    // write may change errno under the interrupted code, so it is restored afterwards.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    // A full pipe drops the signal: dozens are waiting to be read already.
    if (gWriteFd >= 0) {
        const ssize_t n = ::write(gWriteFd, &number, 1);
        static_cast<void>(n);
    }
    errno = saved;
}

}  // namespace

WindowSignals::WindowSignals(QObject* parent) : QObject(parent) {
    int fds[2] = {-1, -1};
    // Non-blocking: a full pipe makes the handler's write fail at once, and readPipe's loop ends
    // on an empty pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd_ = UniqueFd(fds[0]);
        writeEnd_ = UniqueFd(fds[1]);
    }
    notifier_ = new QSocketNotifier(readEnd_.get(), QSocketNotifier::Read, this);
    notifier_->setEnabled(readEnd_.valid());
    connect(notifier_, &QSocketNotifier::activated, this, &WindowSignals::readPipe);
    // Set before the handlers are installed, so the first signal already finds the pipe.
    gWriteFd = writeEnd_.valid() ? writeEnd_.get() : -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls of the other threads resume by themselves.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
}

WindowSignals::~WindowSignals() {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
    gWriteFd = -1;
}

void WindowSignals::readPipe() {
    unsigned char numbers[64];
    for (;;) {
        const ssize_t n = ::read(readEnd_.get(), numbers, sizeof numbers);
        if (n < 0 && errno == EINTR) continue;
        // An empty pipe (EAGAIN) or end of file ends the drain.
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            switch (numbers[i]) {
                case SIGHUP:
                    emit reloadRequested();
                    break;
                case SIGUSR1:
                    emit reopenRequested();
                    break;
                // SIGTERM and SIGINT.
                default:
                    emit closeRequested();
                    break;
            }
        }
    }
}

}  // namespace velmora
