#ifndef VMQRV_TOOLS_VMQRV_STOPSIGNALS_H
#define VMQRV_TOOLS_VMQRV_STOPSIGNALS_H

#include <chrono>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace Velmora::Net::VmQuorvane::Cli {

// Holds SIGINT and SIGTERM back while it lives, so that a signal never cuts an exchange short;
// the signal is taken between exchanges by waitFor. Construct it before the first connection, so
// that any thread the channel starts inherits the blocked set. On Windows the same holds for the
// console's Ctrl+C, Ctrl+Break and close events (StopSignalsWindows.cpp).
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits up to @p pause; true when SIGINT or SIGTERM arrived before or during the wait.
    bool waitFor(std::chrono::milliseconds pause);

private:
#if !defined(_WIN32)
    sigset_t stopSet_;
    sigset_t previousMask_;
#endif
};

} // namespace Velmora::Net::VmQuorvane::Cli

#endif
