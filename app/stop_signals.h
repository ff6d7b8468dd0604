#pragma once
// SIGINT and SIGTERM as a stop request, SIGHUP as a reload request, SIGUSR1
// as a request to open the access log again, for the headless server. The signals are blocked in the calling thread before any
// other thread exists, so every thread started later inherits the mask, and
// one thread takes them with sigwait: no handler runs asynchronously and
// nothing polls.
namespace velmora {

class StopSignals {
public:
    // Blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 in the calling thread. Call first in main.
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits until one of the four arrives; returns its number.
    int wait();
};

}  // namespace velmora
