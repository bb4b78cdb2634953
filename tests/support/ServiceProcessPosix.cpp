#include "tests/support/ServiceProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the service the
// current environment, including what a test set earlier.
extern char** environ;

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr auto startTimeout = std::chrono::seconds(20);
constexpr auto exitTimeout = std::chrono::seconds(20);

// Starts the service with out as its standard output; a negative err leaves it the standard error
// of the test program.
pid_t spawn(const std::vector<std::string>& args, int out, int err) {
    std::vector<std::string> argv = {QUORVANE_SERVICE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawn wants a null-terminated array of mutable pointers. They point into the strings
    // of argv, which must not change or go away before the call.
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (failed != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

// The whole line of @p text that begins with @p prefix (without its line end), or nullopt while
// there is none.
std::optional<std::string> lineStarting(const std::string& text, const std::string& prefix) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        // An unfinished line does not count, because its rest may still be in the pipe. "metrics
        // on A\nlistening on B" gives nothing for "listening on " until the closing line break
        // arrives, so an endpoint is never cut short.
        if (end == std::string::npos) {
            return std::nullopt;
        }
        if (text.compare(start, prefix.size(), prefix) == 0) {
            return text.substr(start, end - start);
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Reads from a descriptor until a line begins with @p prefix and ends, the stream ends or the
// time is up; returns what it read.
std::string readUntilLine(int fd, const std::string& prefix,
                          std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline && !lineStarting(text, prefix)) {
        pollfd waiting{fd, POLLIN, 0};
        // The short poll brings the loop back to its deadline at least every 50 ms while the
        // service is silent.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero is the end of the stream, as when the service exits during its start. The text so
        // far is still returned, for the error message.
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

int waitFor(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + exitTimeout;
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, and its pid once it has ended and
    // been reaped.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // Tells the caller that the process had to be killed after 20 seconds; its real wait
            // status is dropped.
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

} // namespace

ServiceProcess::ServiceProcess(const std::string& listen, const std::vector<std::string>& extraArgs,
                               const std::string& errorFile) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
    std::vector<std::string> args = {"--listen", listen};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    const int err =
        errorFile.empty() ? -1 : ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The parent closes its copy of the write end right after the start. While that copy was open,
    // the read end would never report the end of the stream, and a service that died early would
    // cost the full timeout.
    pid_ = spawn(args, pipe[1], err);
    ::close(pipe[1]);
    if (err >= 0) {
        ::close(err);
    }
    // The ready line comes last; the metrics line, with --metrics, before it.
    const std::string ready = "listening on ";
    const std::string metrics = "metrics on ";
    const std::string text = readUntilLine(pipe[0], ready, startTimeout);
    ::close(pipe[0]);
    const std::optional<std::string> line = lineStarting(text, ready);
    if (!line) {
        // No destructor runs for an object whose constructor throws, so the child has to be ended
        // and reaped here.
        stop(SIGKILL);
        throw std::runtime_error("quorvane-service did not get ready: \"" + text + "\"");
    }
    endpoint_ = line->substr(ready.size());
    if (const std::optional<std::string> url = lineStarting(text, metrics)) {
        metricsUrl_ = url->substr(metrics.size());
    }
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        stop(SIGKILL);
    }
}

namespace {

// True when every thread of the process shows the stopped state in /proc.
bool allThreadsStopped(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The stat line reads "pid (name) state ...", and the name may itself hold spaces and
        // parentheses, so the last ")" is the one to look for. In "4321 (a) b) T 1" it is followed
        // by a space and then the state, T for stopped by a signal.
        const std::size_t end = line.rfind(')');
        // A thread that ends between the listing and the read gives an empty line and so false;
        // suspend then looks again a millisecond later.
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') {
            return false;
        }
    }
    // If the task directory cannot be opened, the loop sees no thread at all, and that must not
    // pass for all stopped.
    return !error;
}

} // namespace

void ServiceProcess::suspend() {
    ::kill(pid_, SIGSTOP);
    suspended_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!allThreadsStopped(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("quorvane-service did not stop on SIGSTOP");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ServiceProcess::kill() {
    stop(SIGKILL);
}

// SIGCONT only where the test suspended the process: one that reaches a process as it exits can
// meet the address sanitizer's leak check, which stops the threads to read them, and the exit
// then waited past every bound.
int ServiceProcess::stop(int signal) {
    ::kill(pid_, signal);
    if (suspended_ && signal != SIGCONT) {
        ::kill(pid_, SIGCONT);
    }
    return waitForEnd();
}

int ServiceProcess::waitForEnd() {
    const int status = waitFor(pid_);
    pid_ = -1;
    suspended_ = false;
    return status;
}

} // namespace Velmora::Net::VmQuorvane::Testing
