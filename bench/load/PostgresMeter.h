#ifndef VMQRV_BENCH_LOAD_POSTGRESMETER_H
#define VMQRV_BENCH_LOAD_POSTGRESMETER_H

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Velmora::Net::VmQuorvane::Bench {

// What a PostgreSQL server of the benchmark has done so far, read from the outside: the CPU of
// all its processes, the transactions that wrote (transaction IDs handed out: every request of
// the service writes) and the WAL syncs (one for each group of commits that PostgreSQL flushed
// together).
class PostgresMeter {
public:
    // @p dataDirectory holds postmaster.pid; @p conninfo names the database of the case.
    PostgresMeter(const std::string& dataDirectory, const std::string& conninfo);

    double cpuSeconds() const;
    std::int64_t transactions() const;
    // As the backends have reported them: a busy backend reports at most once a second, and
    // each reports the rest when it ends (see awaitBackendsEnded).
    std::int64_t walSyncs() const;
    // Returns once no backend but the meter's is connected to the database (bounded).
    void awaitBackendsEnded() const;

private:
    std::int64_t query(const char* sql) const;

    pid_t postmaster_ = -1;
    std::string conninfo_;
};

} // namespace Velmora::Net::VmQuorvane::Bench

#endif
