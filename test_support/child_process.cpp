/*
 * Runs a program through posix_spawn with its stdout and stderr sent into two pipes. Reads are
 * bounded by deadlines: pump collects whatever is ready into out_ and err_, and readLine,
 * waitForErr and wait call pump until their condition holds or time runs out. A pidfd tells wait
 * when the child can be reaped. The destructor kills and reaps a child whose exit status was never
 * collected.
 */
#include "test_support/child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a passed deadline turns into a poll that returns at once instead of a
// negative (infinite) timeout.
int leftMs(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC stops the parent's pipe ends from leaking into the child; the dup2 actions still
    // install the write ends as its stdout and stderr. If a pipe cannot be made, pid_ stays -1 and
    // started() reports false.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const std::string& extra : env) {
        // The prefix includes the '=', so "PORT=8080" removes an inherited "PORT=..." entry but
        // leaves "PORTS=..." in place before the new entry is appended.
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> envp;
    // argv and envp point into argStrings and envStrings, so those vectors must stay alive and
    // unchanged until posix_spawn returns.
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {exe};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copies of the write ends, so the pipes report end of file as soon as
    // the child and its descendants close theirs.
    close(outPipe[1]);
    close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // The pidfd becomes readable when the child exits; if it cannot be opened it stays -1 and wait
    // falls back to a blocking waitpid.
    if (pid_ > 0) pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    // A child whose status was already collected has been reaped, so its pid is never signalled
    // again.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {outFd_, errFd_, pidFd_})
        if (fd >= 0) close(fd);
}

bool ChildProcess::pump(int timeoutMs) {
    // A descriptor already set to -1 is ignored by poll, so one open pipe can still be polled on
    // its own.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    // Returns true on a timeout or an interrupted poll, because the pipes may still be open.
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int& fd = i == 0 ? outFd_ : errFd_;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A read of 0 (end of file) or any error other than EINTR closes that pipe for good;
            // EINTR keeps it for the next poll.
            close(fd);
            fd = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // lineStart_ marks where the next unread line begins, so successive calls return
        // successive lines while out_ still holds the whole output for out().
        size_t nl = out_.find('\n', lineStart_);
        if (nl != std::string::npos) {
            std::string line = out_.substr(lineStart_, nl - lineStart_);
            lineStart_ = nl + 1;
            return line;
        }
        if (outFd_ < 0 || leftMs(deadline) == 0) return std::nullopt;
        pump(leftMs(deadline));
    }
}

bool ChildProcess::waitForErr(const std::string& needle, int count, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        int seen = 0;
        // Counts non-overlapping matches from the start on every pass: with needle "ab", the text
        // "ababab" counts 3.
        for (size_t at = err_.find(needle); at != std::string::npos; at = err_.find(needle, at + needle.size())) ++seen;
        if (seen >= count) return true;
        if (errFd_ < 0 || leftMs(deadline) == 0) return false;
        pump(leftMs(deadline));
    }
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!status_) {
        // The pipes end when the child exits; then the pid descriptor says
        // the child can be reaped.
        while ((outFd_ >= 0 || errFd_ >= 0) && leftMs(deadline) > 0) pump(leftMs(deadline));
        if (pidFd_ >= 0) {
            pollfd p{pidFd_, POLLIN, 0};
            if (poll(&p, 1, leftMs(deadline)) != 1) return std::nullopt;
        }
        int st = 0;
        pid_t r = waitpid(pid_, &st, pidFd_ >= 0 ? WNOHANG : 0);
        // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) reads
        // as 137.
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else if (leftMs(deadline) == 0) return std::nullopt;
    }
    return status_;
}

}  // namespace velmora
