#pragma once
// A child process with its output captured, for tests that run the real
// program. Waits are bounded by deadlines; nothing sleeps.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora {

class ChildProcess {
public:
    // Starts `exe` with `args` and the extra environment entries
    // ("NAME=value"); stdout and stderr are read through pipes.
    ChildProcess(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env);
    // Kills the child if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The first line written to stdout (without its end); nullopt when the
    // child closed stdout or the deadline passed first.
    std::optional<std::string> readLine(int timeoutMs);
    // Waits until the error output holds `needle` at least `count` times;
    // false when the deadline passes or the child closes it first.
    bool waitForErr(const std::string& needle, int count, int timeoutMs);
    void signal(int sig);
    // Waits for the exit and collects the rest of both outputs. The exit
    // code, 128 + signal number for a signal, or nullopt on deadline.
    std::optional<int> wait(int timeoutMs);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads whatever is ready on the two pipes within the deadline; false
    // when both are at their end.
    bool pump(int timeoutMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int pidFd_ = -1;
    std::string out_;
    std::string err_;
    size_t lineStart_ = 0;
    std::optional<int> status_;
};

}  // namespace velmora
