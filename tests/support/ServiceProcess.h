#ifndef VMQRV_TESTS_SUPPORT_SERVICEPROCESS_H
#define VMQRV_TESTS_SUPPORT_SERVICEPROCESS_H

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include "tests/support/ChildProcess.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {

// A quorvane-service process, started and waited for until it names its endpoint. Every wait is
// bounded; the destructor kills what is still running. The process code of each system is a file
// of its own (ServiceProcessPosix.cpp, ServiceProcessWindows.cpp).
class ServiceProcess {
public:
    // Starts the server with --listen <listen> and the extra arguments; its standard error goes
    // to errorFile when one is named.
    explicit ServiceProcess(const std::string& listen,
                            const std::vector<std::string>& extraArgs = {},
                            const std::string& errorFile = "");
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The endpoint named by the server's ready line.
    const std::string& endpoint() const { return endpoint_; }
    // The URL of the metrics endpoint, when the server was started with --metrics.
    const std::string& metricsUrl() const { return metricsUrl_; }

    // Ends the process at once, as SIGKILL does, and waits until it has ended.
    void kill();

#if !defined(_WIN32)
    pid_t pid() const {
        return pid_;
    }

    // Stops the process with SIGSTOP and waits until every one of its threads has stopped: the
    // kernel stops the threads of a process one by one, and until the last has stopped the
    // others may still serve requests.
    void suspend();

    // Sends a signal and waits for the process to end; returns its wait status. A process that
    // was suspended is continued too.
    int stop(int signal);

    // Waits for the process to end by itself (a stop signal sent already); returns its wait
    // status. No signal of the test's own meets it as it exits.
    int waitForEnd();
#endif

private:
#if defined(_WIN32)
    void* process_ = nullptr; // the HANDLE of the process
#else
    pid_t pid_ = -1;
    bool suspended_ = false;
#endif
    std::string endpoint_;
    std::string metricsUrl_;
};

// Runs quorvane-service with these arguments to its end; gives its exit code and output.
Outcome runService(const std::vector<std::string>& args);

} // namespace Velmora::Net::VmQuorvane::Testing

#endif
