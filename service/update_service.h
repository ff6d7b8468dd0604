#pragma once
// UpdateService: the objects that live for the whole run of the program,
// created in this order: the log writer (which prepares the log folder), the
// guard table, the server object, the store lock, the project table and the
// settings store (which prepares the configuration folder). Whoever runs the
// program (the headless mode, later the window) owns the one instance; the
// request callbacks, which are plain functions of integers, reach it through
// UpdateService::current().
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "config/config_store.h"
#include "config/logger.h"
#include "http/http_server.h"
#include "net/connection_guard_table.h"
#include "net/lock.h"
#include "service/staged_releases.h"
#include "platform/fs_path.h"
#include "service/proxy_list.h"
#include "stats/access_log.h"
#include "stats/update_stats.h"
#include "store/mem_database.h"

namespace velmora {

// The guard table gets one entry for every slot number the server can hand
// out: the HTTP layer keeps its connection limit within 10..100 whatever the
// setting says, and the table is sized only once.
inline constexpr int kGuardTableSize = 100;

class UpdateService {
public:
    // Creates the objects in order and sets up the engine's server table.
    // Becomes current(); only one instance exists at a time.
    explicit UpdateService(Notifier* notifier = nullptr);
    // Leaves current() empty. Does not stop the server (the owner does).
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // The live instance, or nullptr. Any thread.
    static UpdateService* current();

    // What the window does once it exists, minus the widgets: the settings
    // store is initialised ("自动更新服务器", "pz.ini"), the public folder is
    // set beside the executable, and the project table is opened from its
    // file, or created with its six columns when there is no file, and the
    // staged releases beside it are loaded. False
    // when the file exists but cannot be read (projectStore.errorText()
    // says why). Controlling thread, before any start.
    bool prepare();

    // The folder "public" beside the running executable, a file-system name
    // (UTF-8 as Linux spells it, never GBK), ending in "/".
    static std::string executablePublicDir();

    Logger logger;                   // never opened; prepares the log folder
    ConnectionGuardTable guardTable; // per-slot POST buffers and busy flags
    HttpServer httpServer;           // SetOptions/Start/Stop: controlling thread
    Lock storeLock;                  // guards projectStore
    MemDatabase projectStore;        // guarded by storeLock
    // The releases under way to a share of the clients; null when none was
    // loaded. Swapped whole, like the table. Guarded by storeLock.
    std::shared_ptr<const StagedReleases> staged;
    // Checks and downloads per release. Any thread.
    ReleaseCounts releaseCounts;
    ConfigStore configStore;         // controlling thread only

    // File-system name (see executablePublicDir). Set by prepare() or a test
    // before the first start; read-only while the server runs.
    std::string publicDir;
    // The proxies whose X-Forwarded-For / X-Real-IP is believed (see
    // service/client_address.h); none by default. Set like publicDir:
    // before a start, read-only while the server runs.
    ProxyList trustedProxies;
    // Live connections: raised by onConnect, lowered by onDisconnect.
    std::atomic<int32_t> onlineCount{0};
    // Local time of the last successful start; 0 before. Controlling thread.
    std::time_t serverStartTime = 0;
    // What clients asked and got, for the whole run (across starts and
    // stops): the request callbacks count, the front ends read. Any thread.
    UpdateStats stats;
    // Reloads of the project table that took effect since the program
    // started (the metrics page shows them). Any thread.
    std::atomic<uint64_t> tableReloads{0};
    // The access log while one is open, else null. Its owner sets it before
    // a start and clears it only while the server is stopped, so a request
    // callback may use what it reads for the rest of its answer.
    std::atomic<AccessLog*> accessLog{nullptr};
};

}  // namespace velmora
