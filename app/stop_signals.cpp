/*
 * The constructor's mask and wait both use the set stopSet builds, so wait only takes signals
 * already blocked. Wait keeps retrying sigwait until it reports success.
 */
#include "app/stop_signals.h"

#include <csignal>
#include <pthread.h>

namespace velmora {
namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::wait() {
    sigset_t set = stopSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

}  // namespace velmora
