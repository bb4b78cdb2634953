#ifndef VMQRV_TESTS_SUPPORT_CHILDPROCESS_H
#define VMQRV_TESTS_SUPPORT_CHILDPROCESS_H

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Net::VmQuorvane::Testing {

// Changes to the parent's environment for a child: a value sets the variable, no value unsets it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// How a child ended and what it wrote.
struct Outcome {
    bool exited = false; // ended by exit (exitCode valid)
    int exitCode = -1;
    int signal = 0;        // the signal that ended it, when not by exit (never on Windows)
    bool timedOut = false; // killed because it outlived the limit
    std::string out;
    std::string err;
};

// A program run with pipes on standard input, output and error. Every wait is bounded; a child
// still running when the object goes is killed. The process code of each system is a file of its
// own (ChildProcessPosix.cpp, ChildProcessWindows.cpp).
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const EnvironmentChanges& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until it holds @p text or @p limit passes; true when it does.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    // Standard output read so far.
    const std::string& output() const { return out_; }
#if !defined(_WIN32)
    // Sends a POSIX signal (Windows has none: the tests that need one skip there).
    void sendSignal(int signal);
#endif
    // Closes the reading end of the child's standard output, as a reader that goes away does.
    void closeOutput();
    // Writes @p input to standard input, closes it, reads both outputs to their end and waits for
    // the exit, all within @p limit; past it the child is killed and the outcome says so.
    Outcome finish(const std::string& input, std::chrono::milliseconds limit);

private:
    // The system's handles of the process and its pipes.
    struct Process;

    // One round of reading both outputs and, when @p input is given, writing what is left of it
    // (standard input is closed once it is all written). False once both outputs have ended.
    bool pump(const std::string* input, std::size_t& written, int timeoutMs);

    std::unique_ptr<Process> process_;
    std::string out_;
    std::string err_;
};

// Runs a program to its end with @p input on standard input, within @p limit.
Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& input = {}, const EnvironmentChanges& environment = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
