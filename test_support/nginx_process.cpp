/*
 * Runs a foreground nginx for one test. The constructor writes a configuration that keeps the pid
 * file, error log and temporary paths under the given folder and puts the caller's text inside the
 * http block. It then starts nginx as a ChildProcess and waits until every listed port accepts a
 * connection. started() is true only after all the ports answer. The destructor asks nginx to
 * quit, and the ChildProcess destructor kills it if it is still running when the wait ends.
 */
#include "test_support/nginx_process.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/test_client.h"

namespace velmora {
namespace {

constexpr int kStartMs = 15000;

// Returns the first candidate the current user may execute, or empty text when none qualifies.
std::string found(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Connects until the port answers or the deadline passes.
bool waitForPort(int port, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        TestClient probe;
        // Each attempt opens a fresh connection, allowed up to 500 ms, and the probe client closes
        // it again right away.
        if (probe.connect(port, 500)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval, not a synchronisation
    }
    return false;
}

}  // namespace

std::string NginxProcess::program() { return found({"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}); }

NginxProcess::NginxProcess(const std::filesystem::path& dir, const std::string& httpBlock, const std::vector<int>& ports)
    : dir_(dir) {
    const std::string exe = program();
    // With no nginx installed, child_ stays null, so started() is false, and both the destructor
    // and diagnostics skip the process.
    if (exe.empty()) return;
    std::filesystem::create_directories(dir_ / "tmp");
    const std::string d = dir_.string();
    // Turning off daemon and master mode keeps nginx as the direct child, so the signal and wait
    // reach the process that actually serves.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    // A root master would hand the workers to "nobody", who cannot enter the
    // test's folder.
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n";
    conf += "events { worker_connections 512; }\n";
    conf += "http {\n    access_log off;\n";
    // Every temporary path nginx may use is moved under dir/tmp, so nothing is written to its
    // built-in default folders.
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf += std::string("    ") + kind + "_temp_path " + d + "/tmp/" + kind + ";\n";
    }
    conf += httpBlock + "\n}\n";
    std::ofstream(dir_ / "nginx.conf") << conf;
    // -p sets the prefix for relative paths, and -e sends early startup errors to the same log
    // before the configuration is read.
    child_ = std::make_unique<ChildProcess>(
        exe, std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
        std::vector<std::string>{});
    if (!child_->started()) return;
    // One deadline covers all ports, so the whole startup wait is at most 15 seconds however many
    // ports there are.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    for (int port : ports) {
        if (!waitForPort(port, deadline)) return;
    }
    started_ = true;
}

NginxProcess::~NginxProcess() {
    if (!child_) return;
    // SIGQUIT asks nginx to finish its open connections and exit; if it has not exited within
    // kStartMs, status_ stays unset and ~ChildProcess sends SIGKILL.
    child_->signal(SIGQUIT);  // a graceful stop; the child's destructor kills it after the deadline
    child_->wait(kStartMs);
}

std::string NginxProcess::diagnostics() const {
    std::string out = "nginx error log:\n" + fileText(dir_ / "error.log");
    // The captured output is only what nginx wrote to stdout and stderr up to the last time the
    // pipes were read.
    if (child_) out += "\nnginx output:\n" + child_->out() + child_->err();
    return out;
}

bool makeSelfSignedCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    const std::string openssl = found({"/usr/bin/openssl", "/usr/local/bin/openssl"});
    if (openssl.empty()) return false;
    ChildProcess child(openssl,
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "2", "-subj", "/CN=localhost", "-keyout", key.string(), "-out", cert.string()},
                       {});
    // The files must exist as well as the exit code being 0; wait returns nullopt after 30
    // seconds, and that compares unequal to 0.
    return child.started() && child.wait(30000) == 0 && std::filesystem::exists(cert) && std::filesystem::exists(key);
}

}  // namespace velmora
