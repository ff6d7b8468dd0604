#pragma once
// A running update service for end-to-end tests: drive C points at a
// temporary folder, the project table is created empty, the public folder
// is a temporary one, and the server listens on 127.0.0.1 at a free port.
#include <memory>
#include <optional>
#include <string>

#include "app/server_settings.h"
#include "platform/text.h"
#include "service/request_callbacks.h"
#include "service/update_service.h"
#include "test_support/temp_dir.h"

namespace velmora {

struct ProjectRow {
    std::string nameUtf8;
    Bytes flag;
    Bytes version;
    Bytes address;
    Bytes data;
};

class ServiceHarness {
public:
    // Points XDG_DATA_HOME at a fresh folder and prepares the service.
    ServiceHarness();
    // Stops the server if it runs.
    ~ServiceHarness();
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // Settings used by start(): local address, 10 threads each, 100
    // connections, a 60 s idle time-out (so that shorter time-outs that the
    // handlers set are told apart). The port is filled in by start().
    ServerSettingTexts& settings() { return settings_; }

    // Starts on a free port (another one when the chosen port was taken).
    bool start(const RequestCallbacks& callbacks = applicationCallbacks());
    int port() const { return port_; }
    // The test stopped the server itself; start() may be called again.
    void markStopped() { running_ = false; }

    // Appends a project under storeLock; the name is given in UTF-8 and
    // stored in GBK, like the project tab does.
    void addProject(const ProjectRow& row);

    UpdateService& service() { return *service_; }
    const std::filesystem::path& root() const { return tmp_.path(); }
    std::filesystem::path publicDir() const { return tmp_.path() / "exe" / "public"; }

private:
    TempDir tmp_;
    std::unique_ptr<UpdateService> service_;
    ServerSettingTexts settings_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace velmora
