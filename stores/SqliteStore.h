#ifndef VMQRV_STORES_SQLITESTORE_H
#define VMQRV_STORES_SQLITESTORE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/Limits.h"
#include "service/Store.h"
#include "stores/StoreOptions.h"

namespace Velmora::Net::VmQuorvane::Stores {

class SqliteDatabase;

// The register and the queues in one SQLite file (WAL journal), held by one service process at
// a time through a lock on the file. One thread owns the connection and applies the requests of
// every connection in turn, many to one transaction (group commit): each request in a savepoint
// of its own, so a refused or failed one leaves nothing behind, and its answer goes out only
// once the transaction is committed. All limits are those of the file: there is one instance.
class SqliteStore : public Service::Store {
public:
    // Opens (or creates) the file. Throws std::runtime_error when it is held by another
    // process, cannot be opened, or carries a schema this build cannot use.
    SqliteStore(const std::string& path, const StoreOptions& options, const Service::Limits& limits,
                Service::ByteBudget& budget);
    ~SqliteStore() override;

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
    std::vector<Service::ClientRecord> expireClients(std::chrono::milliseconds unused) override;

    // The schema version this build writes.
    static constexpr std::int64_t schemaVersion = 2;

private:
    struct Job;
    struct Statements;

    // Runs the work in the next transaction and waits for its commit; throws what it or the
    // commit threw. When the work leaves a refusal in the reply, its changes are rolled back.
    void apply(const Service::ServedRequest& reply, std::function<void()> work);
    // Runs the work in the next transaction without waiting.
    void post(std::function<void()> work);
    void writeLoop();
    void commit(std::deque<std::shared_ptr<Job>>& batch);
    void openSchema(const StoreOptions& options);
    std::int64_t findClient(const Service::StoreRequest& request, Service::ServedRequest& reply);
    std::string document(const std::string& serverId, const std::string& clientId);
    // The recorded answer of a repeated request, into the reply; false when there is none.
    bool answeredBefore(const Service::StoreRequest& request, Service::ServedRequest& reply);
    void recordAnswer(const Service::StoreRequest& request, const Service::ServedRequest& reply);
    // The client's record and row ID (0 when it is not registered), in a transaction's work.
    std::pair<Service::ClientRecord, std::int64_t> findRecord(const std::string& serverId,
                                                              const std::string& clientId);

    const std::string path_;
    const Service::Limits& limits_;
    Service::ByteBudget& budget_;
    int lockDescriptor_ = -1;
    std::unique_ptr<SqliteDatabase> database_;
    std::unique_ptr<Statements> statements_;
    std::int64_t nextLease_ = 1; // leases live no longer than the process: cleared at open

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable committed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
