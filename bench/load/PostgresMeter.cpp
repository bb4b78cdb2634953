/*
 * Reads counters of a running PostgreSQL server through SQL and takes its CPU time from the
 * process tree under the postmaster. The counters are running totals, so a caller measures a
 * window by subtracting two readings. Each query opens and closes a connection of its own, so no
 * meter backend stays behind between readings.
 */
#include "PostgresMeter.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <libpq-fe.h>

#include "Processes.h"

namespace Velmora::Net::VmQuorvane::Bench {

// The meter's own connections are named, so that the wait for the others can leave them out.
PostgresMeter::PostgresMeter(const std::string& dataDirectory, const std::string& conninfo)
    : conninfo_(conninfo + " application_name=vmqrv-meter") {
    // The file starts with the postmaster's process ID. A missing file leaves -1 and unreadable
    // text gives 0, so one test covers both.
    std::ifstream(dataDirectory + "/postmaster.pid") >> postmaster_;
    if (postmaster_ <= 0) {
        throw std::runtime_error("no PostgreSQL server runs in " + dataDirectory);
    }
}

double PostgresMeter::cpuSeconds() const {
    return processTreeCpuSeconds(postmaster_);
}

// One past the highest completed transaction ID: going from 1000 to 1250 means 250 IDs. The
// meter's own SELECT is given no ID and does not move it. The cast goes through text because xid8
// has none to bigint.
std::int64_t PostgresMeter::transactions() const {
    return query("SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint");
}

std::int64_t PostgresMeter::walSyncs() const {
    return query("SELECT wal_sync FROM pg_stat_wal");
}

void PostgresMeter::awaitBackendsEnded() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Leaving out by name also covers backends of earlier polls that are still ending. When the
    // deadline passes, the method returns without a sign.
    while (query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "application_name <> 'vmqrv-meter'") != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::int64_t PostgresMeter::query(const char* sql) const {
    const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(conninfo_.c_str()),
                                                                  &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(connection.get()));
    }
    // Declared after the connection, so the result is cleared before the connection is finished.
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql),
                                                               &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(connection.get()));
    }
    return std::stoll(PQgetvalue(result.get(), 0, 0));
}

} // namespace Velmora::Net::VmQuorvane::Bench
