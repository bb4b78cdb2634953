/*
 * Runs a child through CreateProcessA and gathers its output by polling. pump starts the input
 * thread on its first call with an input, then drains both outputs on the calling thread until
 * something arrives, both end or the time is up; waitForOutput and finish repeat it against a
 * deadline. A null handle stands for a closed one. finish joins the input thread before it
 * returns, because that thread uses finish's own variables.
 */
#include "tests/support/ChildProcess.h"

#include <windows.h>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/WindowsCommandLine.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

using Clock = std::chrono::steady_clock;

// The environment block of a child: the parent's (the C runtime's, which the tests change) with
// the changes applied, each entry ended by a zero byte and the block by another.
std::string environmentBlock(const EnvironmentChanges& changes) {
    std::string block;
    for (char** entry = _environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Entries such as "=C:=C:\x" name the current folder of a drive: their name starts at 0.
        if (changes.count(text.substr(0, text.find('=', 1))) == 0) {
            block.append(text).push_back('\0');
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            block.append(name + "=" + *value).push_back('\0');
        }
    }
    block.push_back('\0');
    return block;
}

void closeHandle(HANDLE& handle) {
    if (handle != nullptr) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

// A pipe whose end @p childEnd (0 reads, 1 writes) is inherited by the child.
void makePipe(HANDLE ends[2], int childEnd) {
    // Both ends start out inheritable, then the parent's end is taken back: a child that inherited
    // the writing end of its own standard input would not see it end.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&ends[0], &ends[1], &inherited, 1 << 16) ||
        !SetHandleInformation(ends[1 - childEnd], HANDLE_FLAG_INHERIT, 0)) {
        throw std::runtime_error("CreatePipe failed: " + std::to_string(GetLastError()));
    }
}

// Reads what a pipe holds without blocking; false once the writing end is closed.
bool drain(HANDLE pipe, std::string& text) {
    DWORD available = 0;
    // The peek still succeeds while unread bytes remain after the writer has closed, so the last
    // output is not lost.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
        return false;
    }
    // ReadFile blocks on an empty pipe, so no more is asked for than the peek reported: 100000
    // bytes are read as 65536 and then 34464.
    while (available > 0) {
        char buffer[65536];
        DWORD count = 0;
        const DWORD wanted = available < sizeof buffer ? available : DWORD{sizeof buffer};
        if (!ReadFile(pipe, buffer, wanted, &count, nullptr)) {
            return false;
        }
        text.append(buffer, count);
        available -= count;
    }
    return true;
}

} // namespace

// Standard input is written by a thread of its own: a write to a full pipe blocks until the child
// reads, and anonymous pipes have no non-blocking writes.
struct ChildProcess::Process {
    HANDLE process = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    std::thread writer;

    ~Process() {
        // The process goes first, because its end also closes the reading end it holds, so that a
        // blocked WriteFile can fail and the writer be joined. The handles are closed after that,
        // as the writer uses in.
        if (process != nullptr) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, INFINITE);
        }
        if (writer.joinable()) {
            writer.join();
        }
        closeHandle(in);
        closeHandle(out);
        closeHandle(err);
        closeHandle(process);
    }
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const EnvironmentChanges& environment)
    : process_(std::make_unique<Process>()) {
    HANDLE in[2], outPipe[2], errPipe[2];
    makePipe(in, 0);
    makePipe(outPipe, 1);
    makePipe(errPipe, 1);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in[0];
    startup.hStdOutput = outPipe[1];
    startup.hStdError = errPipe[1];
    std::string commandLine = windowsCommandLine(program, arguments);
    std::string block = environmentBlock(environment);
    PROCESS_INFORMATION started{};
    const BOOL created =
        CreateProcessA(windowsPath(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW, block.data(), nullptr, &startup, &started);
    // Read before the CloseHandle calls can change the last error.
    const DWORD error = GetLastError();
    CloseHandle(in[0]);
    // Unless the parent closes its copies of the writing ends, drain would not find the outputs
    // closed when the child exits.
    CloseHandle(outPipe[1]);
    CloseHandle(errPipe[1]);
    // Handing these over before the check lets ~Process close them when the constructor throws.
    process_->in = in[1];
    process_->out = outPipe[0];
    process_->err = errPipe[0];
    if (!created) {
        throw std::runtime_error("cannot start " + program + ": error " + std::to_string(error));
    }
    CloseHandle(started.hThread);
    process_->process = started.hProcess;
}

ChildProcess::~ChildProcess() = default;

void ChildProcess::closeOutput() {
    closeHandle(process_->out);
}

bool ChildProcess::pump(const std::string* input, std::size_t& written, int timeoutMs) {
    // joinable is tested first, so in is not read here while a running writer may be closing it.
    // The test also keeps later rounds from starting a second writer.
    if (input != nullptr && !process_->writer.joinable() && process_->in != nullptr) {
        process_->writer = std::thread([this, input, &written] {
            while (written < input->size()) {
                DWORD count = 0;
                const DWORD chunk = static_cast<DWORD>(
                    input->size() - written < 65536 ? input->size() - written : 65536);
                if (!WriteFile(process_->in, input->data() + written, chunk, &count, nullptr)) {
                    break; // the child closed its standard input
                }
                written += count;
            }
            // Closing is what tells the child that its input has ended; with an empty input this
            // happens at once.
            closeHandle(process_->in);
        });
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t before = out_.size() + err_.size();
        if (process_->out != nullptr && !drain(process_->out, out_)) {
            closeHandle(process_->out);
        }
        if (process_->err != nullptr && !drain(process_->err, err_)) {
            closeHandle(process_->err);
        }
        if (process_->out == nullptr && process_->err == nullptr) {
            return false;
        }
        if (out_.size() + err_.size() != before || Clock::now() >= deadline) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::size_t written = 0;
    while (out_.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(nullptr, written, static_cast<int>(left.count()))) {
            // The last round may have added text before the outputs ended, so look once more.
            return out_.find(text) != std::string::npos;
        }
    }
    return true;
}

Outcome ChildProcess::finish(const std::string& input, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Outcome outcome;
    std::size_t written = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(&input, written, static_cast<int>(left.count()))) {
            break;
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A time of 0 checks without waiting, so a child that has already ended still counts as
    // exited. A negative number cast to DWORD would become a very long wait.
    if (WaitForSingleObject(process_->process, left.count() > 0 ? static_cast<DWORD>(left.count())
                                                                : 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_->process, 1);
        WaitForSingleObject(process_->process, INFINITE);
        outcome.timedOut = true;
    }
    // The exit code has to be fetched while the handle is open. closeHandle then sets it to null,
    // so ~Process has nothing left to terminate.
    DWORD exitCode = 0;
    GetExitCodeProcess(process_->process, &exitCode);
    closeHandle(process_->process);
    // The writer refers to input and written, so it must be done before this call returns.
    if (process_->writer.joinable()) {
        process_->writer.join();
    }
    // Without signals a crash also counts as an exit: the code 0xC0000005 comes out as
    // -1073741819.
    outcome.exited = !outcome.timedOut;
    outcome.exitCode = outcome.exited ? static_cast<int>(exitCode) : -1;
    outcome.out = out_;
    outcome.err = err_;
    return outcome;
}

} // namespace Velmora::Net::VmQuorvane::Testing
