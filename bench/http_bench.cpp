// HTTP benchmark server: the HTTP layer on 127.0.0.1 answering every GET
// with SendOk("1", "html"); given a file, it answers every GET with
// SendFile of that file instead, and every range request with
// SendFileRange of it (the download measurements).
//
//   http_bench <port> [seconds, 0 = until SIGINT/SIGTERM] [file]
//
// bench/http_bench.sh drives it with wrk and compares it with nginx.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "http/http_server.h"
#include "net/tcp_server.h"

using namespace velmora;

namespace {

HttpServer server;
Text downloadFile;

void onGet(int slot, int socket, int, int) { server.SendOk(slot, socket, "1", "html"); }

void onGetFile(int slot, int socket, int, int) {
    Text file = downloadFile;
    server.SendFile(slot, socket, file);
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" of the request's Range line.
void onRangeFile(int slot, int socket, int, int) {
    Text range = server.GetRange(slot, socket);
    const size_t dash = range.find('-');
    Text start = dash == Text::npos ? range : range.substr(0, dash);
    Text end = dash == Text::npos ? Text() : range.substr(dash + 1);
    Text file = downloadFile;
    server.SendFileRange(slot, socket, file, start, end);
}

void ignore4(int, int, int, int) {}
void ignore5(int, int, int, int, int) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [seconds] [file]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 0;
    if (argc > 3) downloadFile = argv[3];

    // Every thread inherits the blocked mask; only sigtimedwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    if (!setUpEngine()) {
        std::fprintf(stderr, "engine set-up failed\n");
        return 1;
    }
    Text name;
    server.SetOptions(ignore4, ignore4, downloadFile.empty() ? onGet : onGetFile, ignore5,
                      downloadFile.empty() ? ignore4 : onRangeFile, ignore4, 0, name);
    Text address = "127.0.0.1";
    if (server.Start(address, port, 0, 0, 0, ignore4, 100, 0, 0, 1, 0) != 1) {
        std::fprintf(stderr, "start on port %d failed\n", port);
        return 1;
    }
    std::printf("listening on %s:%d\n", address.c_str(), port);
    std::fflush(stdout);

    timespec limit{seconds > 0 ? seconds : 24 * 3600, 0};
    sigtimedwait(&stopSignals, nullptr, &limit);
    server.Stop();
    return 0;
}
