/*
 * Starts the service program as a child process and learns its endpoint from what it prints. The
 * constructor gives the child the write end of a pipe as standard output and lets readLine watch
 * the read end. Text after "listening on " becomes the endpoint; a start that yields no such
 * complete line ends in kill and an exception. The process handle links the constructor, kill and
 * the destructor: once it is null, there is no child left to end.
 */
#include "tests/support/ServiceProcess.h"

#include <windows.h>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/WindowsCommandLine.h"

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr auto startTimeout = std::chrono::seconds(20);
constexpr DWORD exitTimeoutMs = 20000;

// Reads from a pipe until a line end, the end of the stream or the timeout.
std::string readLine(HANDLE pipe, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        DWORD available = 0;
        // ReadFile on an empty pipe would block past the deadline, so the loop peeks first. The
        // peek fails once the child has gone and its output is used up, which ends the wait early.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            break;
        }
        if (available == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        char buffer[4096];
        DWORD count = 0;
        if (!ReadFile(pipe, buffer, available < sizeof buffer ? available : DWORD{sizeof buffer},
                      &count, nullptr)) {
            break;
        }
        text.append(buffer, count);
    }
    return text;
}

} // namespace

ServiceProcess::ServiceProcess(const std::string& listen, const std::vector<std::string>& extraArgs,
                               const std::string& errorFile) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out[2];
    // Both ends are created inheritable; the read end is then taken back, so that the child gets
    // only the end it writes to.
    if (!CreatePipe(&out[0], &out[1], &inherited, 0) ||
        !SetHandleInformation(out[0], HANDLE_FLAG_INHERIT, 0)) {
        throw std::runtime_error("cannot create a pipe");
    }
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!errorFile.empty()) {
        err = CreateFileA(windowsPath(errorFile).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::vector<std::string> args = {"--listen", listen};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out[1];
    startup.hStdError = err;
    std::string commandLine = windowsCommandLine(QUORVANE_SERVICE_PATH, args);
    PROCESS_INFORMATION started{};
    const BOOL created =
        CreateProcessA(windowsPath(QUORVANE_SERVICE_PATH).c_str(), commandLine.data(), nullptr,
                       nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    // The child has its own copy by now. If this one stayed open, the pipe would never report its
    // end, and a child that exits at once would cost the full 20 seconds.
    CloseHandle(out[1]);
    if (!errorFile.empty() && err != INVALID_HANDLE_VALUE) {
        CloseHandle(err);
    }
    if (!created) {
        CloseHandle(out[0]);
        throw std::runtime_error(std::string("cannot start ") + QUORVANE_SERVICE_PATH);
    }
    CloseHandle(started.hThread);
    process_ = started.hProcess;
    const std::string line = readLine(out[0], startTimeout);
    CloseHandle(out[0]);
    const std::string prefix = "listening on ";
    // The C runtime of the service writes text mode: its line ends are "\r\n".
    const std::size_t end = line.find_first_of("\r\n");
    if (line.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) {
        kill();
        throw std::runtime_error("quorvane-service did not get ready: \"" + line + "\"");
    }
    endpoint_ = line.substr(prefix.size(), end - prefix.size());
}

ServiceProcess::~ServiceProcess() {
    if (process_ != nullptr) {
        kill();
    }
}

void ServiceProcess::kill() {
    TerminateProcess(process_, 1);
    // TerminateProcess only starts the termination; the wait lets the process be gone before its
    // handle is closed.
    WaitForSingleObject(process_, exitTimeoutMs);
    CloseHandle(process_);
    process_ = nullptr;
}

} // namespace Velmora::Net::VmQuorvane::Testing
