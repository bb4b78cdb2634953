#ifndef VMQRV_STORES_POSTGRESPOOL_H
#define VMQRV_STORES_POSTGRESPOOL_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stores/PostgresConnection.h"

namespace Velmora::Net::VmQuorvane::Stores {

// Up to a fixed number of connections to one database, shared by the threads of an instance:
// a transaction takes one and waits while all are taken. Connections open when
// first needed and stay open; one that broke opens again when next taken.
class PostgresPool {
public:
    class Borrowed {
    public:
        Borrowed(PostgresPool& pool, std::unique_ptr<PostgresConnection> connection)
            : pool_(pool), connection_(std::move(connection)) {}
        ~Borrowed() { pool_.giveBack(std::move(connection_)); }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;

        PostgresConnection& operator*() const { return *connection_; }
        PostgresConnection* operator->() const { return connection_.get(); }

    private:
        PostgresPool& pool_;
        std::unique_ptr<PostgresConnection> connection_;
    };

    // Each connection runs the setup statement (none when empty) once it is open.
    PostgresPool(std::string conninfo, std::string name, std::size_t size, std::string setup);

    // A connection, open (throws PostgresError when the database cannot be reached).
    Borrowed take();

private:
    void giveBack(std::unique_ptr<PostgresConnection> connection);

    const std::string conninfo_;
    const std::string name_;
    const std::size_t size_;
    const std::string setup_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PostgresConnection>> idle_;
    std::size_t opened_ = 0; // connections in use or idle, or opening
};

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
