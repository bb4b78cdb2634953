#ifndef VMQRV_BENCH_LOAD_PROCESSES_H
#define VMQRV_BENCH_LOAD_PROCESSES_H

#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmora::Net::VmQuorvane::Bench {

// A set of CPUs, as sched_setaffinity takes it.
struct CpuSet {
    std::vector<int> cpus;

    cpu_set_t mask() const;
    std::string text() const; // "0-6" or "0,2,4"
};

// The CPUs this process may run on, split in two: the servers' and the load clients'.
CpuSet usableCpus();
void splitCpus(const CpuSet& all, CpuSet& servers, CpuSet& clients);
// Pins the calling thread (and what it starts later) to the set.
void pinTo(const CpuSet& set);

// A server process for one case: started pinned to its CPU set with its output in a file, ready
// once its Unix socket (or "tcp:PORT", a loopback port) accepts a connection; stopped with
// SIGTERM (then SIGKILL) at the end.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& argv, const CpuSet& cpus,
                  const std::string& socketPath, const std::string& outputFile);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // User plus system CPU time of all its threads so far, in seconds.
    double cpuSeconds() const;
    // A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM").
    std::size_t memoryBytes(const char* field) const;

private:
    void stop();

    pid_t pid_ = -1;
};

// The calling thread's user plus system CPU time, in seconds.
double threadCpuSeconds();

} // namespace Velmora::Net::VmQuorvane::Bench

#endif
