// quorvane-service: the Quorvane service behind a Unix or TCP socket (with TLS where built).
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "server/Platform.h"
#include "server/ServiceOptions.h"
#include "server/ServiceProgram.h"
#include "tools/common/CommandLine.h"

namespace Server = Velmora::Net::VmQuorvane::Server;

// Only std::bad_alloc or a fault in the options' setup can leave main; both end the program.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    Server::Platform::useBinaryStandardStreams();
    // Before the options are read, which may carry a store's password from a file or the
    // environment, and for good: no core dump can hold a secret.
    Server::Platform::disableCoreDumps();
    std::optional<Velmora::Net::VmQuorvane::Tools::CommandLine> commandLine;
    try {
        commandLine.emplace(argc, argv);
    } catch (const std::runtime_error& error) {
        std::cerr << "quorvane-service: " << error.what() << '\n';
        return Server::exitUsage;
    }
    Server::OptionsOutcome outcome =
        Server::readServiceOptions(commandLine->count(), commandLine->values());
    std::cout << outcome.output;
    std::cerr << outcome.errors;
    return outcome.options ? Server::runService(std::move(*outcome.options)) : outcome.exitCode;
}
