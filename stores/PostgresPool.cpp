/*
 * Lends out up to size_ database connections, one holder at a time. take() reuses an idle one or
 * claims a place under the mutex, then opens it with the mutex released, so that others can take
 * and return connections meanwhile; giveBack() runs when the Borrowed ends and wakes one waiter.
 */
#include "stores/PostgresPool.h"

namespace Velmora::Net::VmQuorvane::Stores {

PostgresPool::PostgresPool(std::string conninfo, std::string name, std::size_t size,
                           std::string setup)
    : conninfo_(std::move(conninfo)), name_(std::move(name)), size_(size),
      setup_(std::move(setup)) {}

PostgresPool::Borrowed PostgresPool::take() {
    std::unique_ptr<PostgresConnection> connection;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return !idle_.empty() || opened_ < size_; });
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
        } else {
            ++opened_;
        }
    }
    try {
        if (connection) {
            connection->ensureOpen();
        } else {
            connection = std::make_unique<PostgresConnection>(conninfo_, name_, setup_);
        }
    } catch (...) {
        // Without this the place would stay counted in opened_ for good and later takers could
        // wait forever.
        giveBack(std::move(connection));
        throw;
    }
    return Borrowed(*this, std::move(connection));
}

// A connection that failed to open is given back empty: its place opens again later.
void PostgresPool::giveBack(std::unique_ptr<PostgresConnection> connection) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (connection) {
            idle_.push_back(std::move(connection));
        } else {
            --opened_;
        }
    }
    freed_.notify_one();
}

} // namespace Velmora::Net::VmQuorvane::Stores
