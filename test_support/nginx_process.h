#pragma once
// nginx in front of the server under test, started for one test from a
// configuration the test gives and stopped with it. It runs as one process
// in the foreground (no master, no daemon), so stopping it leaves nothing
// behind. Everything it writes stays below its own folder.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_support/child_process.h"

namespace velmora {

class NginxProcess {
public:
    // The nginx program, or an empty text when it is not installed.
    static std::string program();

    // Starts nginx with `httpBlock` as the inside of its `http { }` block and
    // waits until each of `ports` on 127.0.0.1 accepts a connection. `dir`
    // is created and holds the configuration, the logs and nginx's
    // temporary files.
    NginxProcess(const std::filesystem::path& dir, const std::string& httpBlock, const std::vector<int>& ports);
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    bool started() const { return started_; }
    // The error log and what nginx printed, for a failure message.
    std::string diagnostics() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> child_;
    bool started_ = false;
};

// A self-signed certificate and its key for "localhost" (openssl, P-256),
// written as `cert` and `key`; false when openssl is missing or fails.
bool makeSelfSignedCertificate(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace velmora
