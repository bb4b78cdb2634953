#ifndef VMQRV_STORES_POSTGRESSTORE_H
#define VMQRV_STORES_POSTGRESSTORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Store.h"
#include "service/model/Limits.h"
#include "stores/PostgresPool.h"
#include "stores/StoreOptions.h"

namespace Velmora::Net::VmQuorvane::Stores {

// The register and the queues in a PostgreSQL database that several service instances share.
// Each request is one call of a function of the schema. The instance has a writer per
// connection (StoreOptions::connections), each serving the server IDs that hash to it: it
// applies the requests queued for it while its last transaction committed in one transaction
// (group commit), and answers them once it has committed. A request first takes the advisory lock
// of its server ID (a transaction's lock on a hash of it), so that the requests of one server ID,
// from whatever instance, are applied one after the other (as in memory) and those of different
// server IDs run side by side. The operator's requests, the census and the expiry sweep run in
// transactions of their own on a small pool. Lease deadlines are the database's clock: an instance
// cannot see another's connections end, so a lease of an instance that went away ends at its
// deadline.
class PostgresStore : public Service::Store {
public:
    // Connects and opens (or creates) the schema. Throws std::runtime_error when the database
    // cannot be reached or carries a schema this build cannot use.
    PostgresStore(const std::string& conninfo, const StoreOptions& options,
                  const Service::Limits& limits, Service::ByteBudget& budget);
    ~PostgresStore() override;

    void registerClient(const Service::StoreRequest& request,
                        Service::ServedRequest& reply) override;
    void unregisterClient(const Service::StoreRequest& request,
                          Service::ServedRequest& reply) override;
    void getSharedClients(const Service::StoreRequest& request,
                          Service::ServedRequest& reply) override;
    void putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) override;
    void getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) override;
    void acknowledge(const Service::Delivery& delivery) override;
    void release(const Service::Delivery& delivery) override;
    Service::Census census() override;
    std::vector<Service::ClientRecord> listClients(const std::string* serverId) override;
    std::optional<Service::ClientRecord> removeClient(const std::string& serverId,
                                                      const std::string& clientId) override;
    std::optional<Service::ClientRecord> purgeQueue(const std::string& serverId,
                                                    const std::string& clientId) override;
    // All in one transaction: the server IDs of the clients found unused are locked in the
    // order of their keys (as every transaction that locks several does), then those still unused
    // go.
    std::vector<Service::ClientRecord> expireClients(std::chrono::milliseconds unused) override;

    // The schema version this build writes.
    static constexpr std::int64_t schemaVersion = 2;

    // Connections of an instance beyond its writers: for the operator's requests, the census
    // and the expiry sweep, opened when first needed.
    static constexpr std::size_t operatorConnections = 2;

private:
    struct Job;
    class Writer;

    static std::string setupOf(const StoreOptions& options);
    // Runs the work in a transaction of the pool, again when it met a conflict with another
    // transaction.
    void transaction(const std::function<void(PostgresConnection&)>& work);
    void openSchema(PostgresConnection& connection, const StoreOptions& options);
    Writer& writerOf(const std::string& serverId);
    // Runs the statement in the next transaction of the server ID's writer and waits for its
    // commit; throws PostgresError when it failed or the commit did.
    PostgresRows apply(const std::string& serverId, PostgresStatement statement);

    const std::string name_;
    const Service::Limits& limits_;
    Service::ByteBudget& budget_;
    PostgresPool pool_;
    std::vector<std::unique_ptr<Writer>> writers_;
};

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
