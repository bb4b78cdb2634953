#ifndef VMQRV_STORES_POSTGRESSTORE_H
#define VMQRV_STORES_POSTGRESSTORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/Limits.h"
#include "service/Store.h"
#include "stores/PostgresPool.h"
#include "stores/StoreOptions.h"

namespace Velmora::Net::VmQuorvane::Stores {

// The register and the queues in a PostgreSQL database that several service instances share.
// Each request is one transaction on a connection of the instance's pool; it first locks the row
// of its server ID, so that the requests of one server ID, from whatever instance, are applied
// one after the other (as in memory) and those of different server IDs run side by side. Lease
// deadlines are the database's clock: an instance cannot see another's connections end, so a
// lease of an instance that went away ends at its deadline.
class PostgresStore : public Service::Store {
public:
    // Connects and opens (or creates) the schema. Throws std::runtime_error when the database
    // cannot be reached or carries a schema this build cannot use.
    PostgresStore(const std::string& conninfo, const StoreOptions& options,
                  const Service::Limits& limits, Service::ByteBudget& budget);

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
    // All in one transaction: the server IDs of the clients found unused are locked in their
    // order (as instances that sweep at the same time do too), then those still unused go.
    std::vector<Service::ClientRecord> expireClients(std::chrono::milliseconds unused) override;

    // The schema version this build writes.
    static constexpr std::int64_t schemaVersion = 2;

private:
    // Runs the work in a transaction, again when it met a conflict with another transaction.
    // A refusal left in the reply rolls it back.
    void transaction(const Service::ServedRequest* reply,
                     const std::function<void(PostgresConnection&)>& work);
    void openSchema(PostgresConnection& connection, const StoreOptions& options);
    std::string document(PostgresConnection& connection, const std::string& serverId,
                         const std::string& clientId);

    const std::string name_;
    const Service::Limits& limits_;
    Service::ByteBudget& budget_;
    PostgresPool pool_;
};

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
