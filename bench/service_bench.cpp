// Helper of bench/service_bench.sh, two modes.
//
// Fixture writer: puts a settings file and a project database of N projects
// under $XDG_DATA_HOME, the way the window would leave them, so that the
// headless server starts on them.
//
//   service_bench --prepare N PORT [--force]
//
// The practical ceiling of this machine: a minimal HTTP responder, one
// epoll loop per processor on its own SO_REUSEPORT listener, answering every
// request with a fixed 1-byte 200 response; it runs until killed.
//
//   service_bench --ceiling PORT
//
// The project "demo" (update flag "1") is the last of the N, so every query
// for it scans the whole table. An existing database is a publisher's
// projects: it is replaced only with --force.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/server_settings.h"
#include "config/config_store.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "service/update_service.h"
#include "store/mem_database.h"

namespace {

// The answer: the same status, length and body the update server gives for
// GET /gx/demo/sfgx, with headers of a similar size.
constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nServer: ceiling\r\nContent-Type: text/plain\r\n"
    "Content-Length: 1\r\nConnection: keep-alive\r\n\r\n1";

// One loop: its own listener on the shared port, level-triggered epoll,
// one answer per request end ("\r\n\r\n") read, pipelining included.
void ceilingLoop(int port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("ceiling listener");
        std::exit(1);
    }
    const int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::unordered_map<int, int> matched;  // fd -> how much of "\r\n\r\n" the last bytes matched
    std::string out;
    char buf[16384];
    epoll_event events[256];
    for (;;) {
        const int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (;;) {
                    const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    matched[c] = 0;
                }
                continue;
            }
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0) {
                ::close(fd);
                matched.erase(fd);
                continue;
            }
            int& m = matched[fd];
            out.clear();
            for (ssize_t k = 0; k < got; ++k) {
                const char want = (m % 2 == 0) ? '\r' : '\n';
                if (buf[k] == want) {
                    if (++m == 4) {
                        out += kAnswer;
                        m = 0;
                    }
                } else {
                    m = buf[k] == '\r' ? 1 : 0;
                }
            }
            if (!out.empty()) (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
}

int runCeiling(int port) {
    const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < loops; ++i) threads.emplace_back(ceilingLoop, port);
    std::printf("ceiling: %u loops on port %d\n", loops, port);
    std::fflush(stdout);
    for (auto& t : threads) t.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc == 3 && std::string(argv[1]) == "--ceiling") return runCeiling(std::atoi(argv[2]));
    const bool force = argc == 5 && std::string(argv[4]) == "--force";
    if ((argc != 4 && !force) || std::string(argv[1]) != "--prepare") {
        std::fprintf(stderr, "usage: service_bench --prepare N PORT [--force] | --ceiling PORT\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const std::string port = argv[3];
    if (count < 1) {
        std::fprintf(stderr, "N must be at least 1\n");
        return 2;
    }

    const std::string dbLocal = projectTableFile().str();
    std::error_code ec;
    if (!force && std::filesystem::exists(dbLocal, ec)) {
        std::fprintf(stderr, "%s exists and holds a project table; not replaced (add --force to replace it)\n",
                     dbLocal.c_str());
        return 1;
    }

    ConfigStore config;
    if (!config.init(utf8ToGbk("自动更新服务器"), "pz.ini")) return 1;
    const Text section = utf8ToGbk("编辑框");
    config.writeValue(SettingKeys::port(), port, section);
    config.writeValue(SettingKeys::listenAddress(), "127.0.0.1", section);

    MemDatabase db;
    db.create(projectTableColumns());
    for (int i = 1; i <= count; ++i) {
        const bool demo = i == count;
        const std::string name = demo ? "demo" : "project" + std::to_string(i);
        db.addRecord({std::to_string(i), name, demo ? "1" : "0", "1.0." + std::to_string(i),
                      "http://dl.example/" + name + ".zip", ""});
    }
    if (!db.save(projectTableFile(), "")) {
        std::fprintf(stderr, "cannot write the database: %s\n", gbkToUtf8(db.errorText()).c_str());
        return 1;
    }
    std::printf("prepared %d projects, port %s\n", count, port.c_str());
    return 0;
}
