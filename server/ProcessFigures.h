#ifndef VMQRV_SERVER_PROCESSFIGURES_H
#define VMQRV_SERVER_PROCESSFIGURES_H

#include <cstdint>
#include <optional>

namespace Velmora::Net::VmQuorvane::Server {

// What the system knows of this process, as Prometheus clients report it under process_*.
struct ProcessFigures {
    double cpuSeconds = 0;       // user and system time
    double startTimeSeconds = 0; // since 1970, UTC
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t openDescriptors = 0;
    std::uint64_t maxDescriptors = 0; // the soft limit
};

// Read from /proc; nullopt where the system has no /proc of this process.
std::optional<ProcessFigures> readProcessFigures();

} // namespace Velmora::Net::VmQuorvane::Server

#endif
