#ifndef VMQRV_BENCH_LOAD_PROCESSES_H
#define VMQRV_BENCH_LOAD_PROCESSES_H

#include <chrono>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <utility>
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

// A process of load clients: this executable in its client mode, started with changes to the
// environment, its standard input and output on pipes (its standard error is this process's).
// Killed, when still running, as the object goes.
class ClientProcess {
public:
    ClientProcess(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment);
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    void writeLine(const std::string& line);
    // The next line of its output (without the newline), within the bound; throws
    // std::runtime_error when the output ends first or the bound passes.
    std::string readLine(std::chrono::seconds bound);

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

// The CPU time of a process, of its children that it waited for, and of its live children
// (a database server and its backends), in seconds.
double processTreeCpuSeconds(pid_t parent);

// The calling thread's user plus system CPU time, in seconds.
double threadCpuSeconds();

} // namespace Velmora::Net::VmQuorvane::Bench

#endif
