// Fixture writer of bench/service_bench.sh: puts a settings file and a
// project database of N projects under $XDG_DATA_HOME, the way the window
// would leave them, so that the headless server starts on them.
//
//   service_bench --prepare N PORT [--force]
//
// The project "demo" (update flag "1") is the last of the N, so every query
// for it scans the whole table. An existing database is a publisher's
// projects: it is replaced only with --force.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/server_settings.h"
#include "app/update_service.h"
#include "config/config_store.h"
#include "platform/text_codec.h"
#include "store/mem_database.h"

int main(int argc, char** argv) {
    using namespace velmora;
    const bool force = argc == 5 && std::string(argv[4]) == "--force";
    if ((argc != 4 && !force) || std::string(argv[1]) != "--prepare") {
        std::fprintf(stderr, "usage: service_bench --prepare N PORT [--force]\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const std::string port = argv[3];
    if (count < 1) {
        std::fprintf(stderr, "N must be at least 1\n");
        return 2;
    }

    const std::string dbLocal = UpdateService::databaseFile().str();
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
    db.create(UpdateService::projectColumns());
    for (int i = 1; i <= count; ++i) {
        const bool demo = i == count;
        const std::string name = demo ? "demo" : "project" + std::to_string(i);
        db.addRecord({std::to_string(i), name, demo ? "1" : "0", "1.0." + std::to_string(i),
                      "http://dl.example/" + name + ".zip", ""});
    }
    if (!db.save(UpdateService::databaseFile(), "")) {
        std::fprintf(stderr, "cannot write the database: %s\n", gbkToUtf8(db.errorText()).c_str());
        return 1;
    }
    std::printf("prepared %d projects, port %s\n", count, port.c_str());
    return 0;
}
