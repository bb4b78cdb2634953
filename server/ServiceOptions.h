#ifndef VMQRV_SERVER_SERVICEOPTIONS_H
#define VMQRV_SERVER_SERVICEOPTIONS_H

#include <optional>
#include <string>

#include "server/Server.h"
#include "server/ServerSecurity.h"
#include "stores/StoreOptions.h"
#include "wire/Endpoint.h"

namespace Velmora::Net::VmQuorvane::Server {

// What quorvane-service is to serve with, from its command line, its QUORVANE_ variables and its
// configuration file, every value checked.
struct ServiceOptions {
    ServerSettings settings; // all but the security and the store, which runService makes
    Wire::Endpoint listen;
    std::optional<Wire::Endpoint> metrics;
    ServerSecurity::Files securityFiles;
    std::string store = "memory";
    Stores::StoreOptions storeOptions;
    bool log = false;    // one line per request on standard error
    std::string logFile; // one line per request to this file instead
};

// The outcome of reading the options: options to serve with, or the exit code of a program that
// only prints (--help, --version) or refuses its options.
struct OptionsOutcome {
    std::optional<ServiceOptions> options;
    int exitCode = 0;
    std::string output; // for standard output
    std::string errors; // for standard error, each line begun with "quorvane-service: "
};

inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

// Reads the options of @p argv (UTF-8). Without --listen it finds the default endpoint, which
// may create the folder of its socket.
OptionsOutcome readServiceOptions(int argc, const char* const* argv);

} // namespace Velmora::Net::VmQuorvane::Server

#endif
