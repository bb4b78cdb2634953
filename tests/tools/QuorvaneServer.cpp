/*
 * Runs the service program on a Unix socket inside a temporary folder. The constructor starts the
 * child and takes its first line of output as the sign that it is ready. The destructor goes
 * through stop before it removes the folder, so the process is dealt with before its socket's
 * folder goes.
 */
#include "QuorvaneServer.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <signal.h>
#include <stdlib.h>

namespace Velmora::Net::VmQuorvane::Testing {

namespace {

constexpr std::chrono::seconds readyLimit{10};
constexpr std::chrono::seconds stopLimit{10};

std::string makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vmqrv-cli-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (mkdtemp(text.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    return text.data();
}

} // namespace

QuorvaneServer::QuorvaneServer(const std::string& program)
    : folder(makeFolder()), endpointText("unix:" + folder + "/service.sock") {
    process = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{"--listen", endpointText, "--log"});
    if (!process->waitForOutput("\n", readyLimit)) {
        const Outcome outcome = stop();
        throw std::runtime_error("quorvane-service did not get ready: " + outcome.err);
    }
}

QuorvaneServer::~QuorvaneServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

Outcome QuorvaneServer::stop() {
    // After an earlier stop there is no process left: the result is an empty Outcome, and the
    // destructor can call this again.
    if (!process) {
        return {};
    }
    process->sendSignal(SIGTERM);
    Outcome outcome = process->finish({}, stopLimit);
    process.reset();
    return outcome;
}

} // namespace Velmora::Net::VmQuorvane::Testing
