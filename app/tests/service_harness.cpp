/*
 * Sets up an update service in a temporary folder for end-to-end tests, starts it on a free local
 * port, and appends projects to its store. The constructor points XDG_DATA_HOME at the folder
 * before prepare() and fills in the settings that start() later completes with a port. running_
 * tells the destructor whether a server still needs stopping.
 */
#include "app/tests/service_harness.h"

#include <cstdlib>
#include <mutex>

#include "app/service_control.h"
#include "platform/text_codec.h"
#include "test_support/test_client.h"

namespace velmora {

ServiceHarness::ServiceHarness() {
    // This must come before prepare() so that the service's data files land under the temporary
    // folder.
    setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    std::filesystem::create_directories(publicDir());
    service_ = std::make_unique<UpdateService>();
    service_->prepare();
    // publicDir is kept with a trailing slash.
    service_->publicDir = publicDir().string() + "/";
    settings_ = defaultSettingTexts();
    settings_.listenAddress = "127.0.0.1";
    settings_.listenThreads = "10";
    settings_.workerThreads = "10";
    settings_.connectionLimit = "100";
    settings_.timeout = "60";
}

ServiceHarness::~ServiceHarness() {
    // markStopped() clears running_ when a test stopped the server itself.
    if (running_) service_->httpServer.Stop();
}

bool ServiceHarness::start(const RequestCallbacks& callbacks) {
    // There are up to five tries, each on a newly picked port, since a picked port can be taken
    // before the server listens. The loop ends at the first Started.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
        port_ = pickFreePort();
        settings_.port = std::to_string(port_);
        running_ = startAllServices(*service_, settings_, callbacks).result == StartResult::Started;
    }
    return running_;
}

void ServiceHarness::addProject(const ProjectRow& row) {
    std::lock_guard<Lock> hold(service_->storeLock);
    MemDatabase& store = service_->projectStore;
    store.appendBlank();
    // Column 1 gets the record count after appending, so the first row gets "1" and the second
    // "2".
    store.setValue(1, std::to_string(store.recordCount()));
    store.setValue(2, utf8ToGbk(row.nameUtf8));
    store.setValue(3, row.flag);
    store.setValue(4, row.version);
    store.setValue(5, row.address);
    store.setValue(6, row.data);
}

}  // namespace velmora
