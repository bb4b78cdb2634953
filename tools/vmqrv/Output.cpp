#include "Output.h"

#include <iostream>

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

namespace Velmora::Net::VmQuorvane::Cli {

bool writeOut(const std::string& text) {
    std::cout << text << std::flush;
    if (!std::cout) {
        std::cerr << "vmqrv: cannot write to standard output\n";
        return false;
    }
    return true;
}

std::string clientLines(const std::vector<std::string>& clients) {
    std::string lines;
    for (const std::string& client : clients) {
        lines += client;
        lines += '\n';
    }
    return lines;
}

std::string jsonLine(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

int reportFailure(bool json, int exitCode, const std::string& className, std::optional<int> code,
                  const std::string& message, const std::string& line) {
    std::cerr << (line.empty() ? className + ": " + message : line) << '\n';
    if (json) {
        std::cout << jsonLine(
                         nlohmann::json{{"error",
                                         {{"class", className},
                                          {"code", code ? nlohmann::json(*code) : nlohmann::json()},
                                          {"message", message}}}})
                  << std::flush;
    }
    return exitCode;
}

#if defined(_WIN32)
// Windows cannot poll the standard output: there a reader that has gone shows as a failed write.
bool outputGone() {
    return false;
}
#else
bool outputGone() {
    // The write end of a pipe whose reader has closed polls as an error (a socket as hung up).
    pollfd output{STDOUT_FILENO, 0, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}
#endif

} // namespace Velmora::Net::VmQuorvane::Cli
