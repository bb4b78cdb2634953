/*
 * Starts a child with posix_spawn and serves its three pipes from the calling thread with poll.
 * waitForOutput and finish turn their limit into a deadline and call pump round by round; it adds
 * to out_ and err_, so text read while waiting is also part of the final outcome. A descriptor or
 * pid of -1 means closed or already reaped, and the cleanup relies on that.
 */
#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

using Clock = std::chrono::steady_clock;

// With A=0, B=2 and C=3 in the parent and changes that set A to 1 and unset B, the first loop
// keeps C=3 and the second adds A=1.
std::vector<std::string> childEnvironment(const EnvironmentChanges& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            result.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged while they
// are used. The null at the end marks the end of the list for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void makePipe(int ends[2]) {
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold the
    // writing end of its own standard input and not see it end. The dup2 copies lose the flag.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without end.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

struct ChildProcess::Process {
    pid_t pid = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;

    ~Process() {
        closeFd(inFd);
        closeFd(outFd);
        closeFd(errFd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const EnvironmentChanges& environment)
    : process_(std::make_unique<Process>()) {
    // A child that closes its standard input early must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], outPipe[2], errPipe[2];
    makePipe(in);
    makePipe(outPipe);
    makePipe(errPipe);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An ignored signal and the signal mask pass on to a spawned program, so for the child SIGPIPE
    // is put back to its default and the mask emptied.
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts = childEnvironment(environment);
    std::vector<char*> argv = pointersTo(argumentTexts);
    std::vector<char*> envp = pointersTo(environmentTexts);
    pid_t& pid = process_->pid;
    const int result =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    close(in[0]);
    // The parent must let go of the writing ends, or its reads would not meet the end of the
    // outputs after the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    process_->inFd = in[1];
    process_->outFd = outPipe[0];
    process_->errFd = errPipe[0];
    // A blocking write of a large input could stall while the child itself waits for its output to
    // be read.
    fcntl(process_->inFd, F_SETFL, O_NONBLOCK);
    if (result != 0) {
        // posix_spawn leaves pid unspecified on failure; -1 keeps ~Process from signalling some
        // other process, while it still closes the pipes.
        pid = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(result));
    }
}

ChildProcess::~ChildProcess() = default;

void ChildProcess::closeOutput() {
    closeFd(process_->outFd);
}

bool ChildProcess::pump(const std::string* input, std::size_t& written, int timeoutMs) {
    int& inFd = process_->inFd;
    int& outFd = process_->outFd;
    int& errFd = process_->errFd;
    if (input != nullptr && inFd >= 0 && written == input->size()) {
        closeFd(inFd);
    }
    // poll skips entries with a negative descriptor, so closed pipes take no part.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {input ? inFd : -1, POLLOUT, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) {
        return false;
    }
    if (poll(fds, 3, timeoutMs) <= 0) {
        return true;
    }
    char buffer[65536];
    int* fdOf[2] = {&outFd, &errFd};
    std::string* textOf[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // Any event is a reason to read: a hang-up can arrive as POLLHUP without POLLIN, and the
        // read that returns 0 then closes the pipe.
        if (fds[i].revents != 0) {
            const ssize_t count = read(*fdOf[i], buffer, sizeof buffer);
            if (count > 0) {
                textOf[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                closeFd(*fdOf[i]);
            }
        }
    }
    if (fds[2].revents != 0) {
        const ssize_t count = write(inFd, input->data() + written, input->size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (errno != EAGAIN && errno != EINTR) {
            closeFd(inFd); // the child closed its standard input
        }
    }
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t written = 0;
    while (out_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !pump(nullptr, written, millisecondsUntil(deadline))) {
            return out_.find(text) != std::string::npos;
        }
    }
    return true;
}

void ChildProcess::sendSignal(int signal) {
    if (process_->pid > 0) {
        kill(process_->pid, signal);
    }
}

Outcome ChildProcess::finish(const std::string& input, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Outcome outcome;
    std::size_t written = 0;
    while (Clock::now() < deadline && pump(&input, written, millisecondsUntil(deadline))) {
    }
    pid_t& pid = process_->pid;
    int status = 0;
    pid_t reaped = 0;
    // The child may close its outputs and run on, so its exit is polled for separately; waitpid
    // has no timeout. It is asked at least once, so a child that has already ended does not count
    // as timed out.
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        outcome.timedOut = true;
    }
    // Once reaped, the pid may be reused, so ~Process must not signal it.
    pid = -1;
    outcome.exited = WIFEXITED(status);
    outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.out = out_;
    outcome.err = err_;
    return outcome;
}

} // namespace Velmora::Net::VmQuorvane::Testing
