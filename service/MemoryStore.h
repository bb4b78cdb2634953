#ifndef VMQRV_SERVICE_MEMORYSTORE_H
#define VMQRV_SERVICE_MEMORYSTORE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/ByteBudget.h"
#include "service/ClientGroup.h"
#include "service/Limits.h"
#include "service/RecordedAnswers.h"
#include "service/Register.h"
#include "service/Store.h"

namespace Velmora::Net::VmQuorvane::Service {

// The register and the queues in the memory of the process: gone when it ends. Requests of
// different server IDs take no common lock; queued events count against the budget.
class MemoryStore : public Store {
public:
    MemoryStore(const Limits& limits, ByteBudget& budget);

    void registerClient(const StoreRequest& request, ServedRequest& reply) override;
    void unregisterClient(const StoreRequest& request, ServedRequest& reply) override;
    void getSharedClients(const StoreRequest& request, ServedRequest& reply) override;
    void putEvents(const StoreRequest& request, ServedRequest& reply) override;
    void getEvents(const StoreRequest& request, ServedRequest& reply) override;
    void acknowledge(const Delivery& delivery) override;
    void release(const Delivery& delivery) override;
    // Locks each server ID's group in turn, never two at once.
    Census census() override;
    std::vector<ClientRecord> listClients(const std::string* serverId) override;
    std::optional<ClientRecord> removeClient(const std::string& serverId,
                                             const std::string& clientId) override;
    std::optional<ClientRecord> purgeQueue(const std::string& serverId,
                                           const std::string& clientId) override;
    // Locks each server ID's group in turn, never two at once.
    std::vector<ClientRecord> expireClients(std::chrono::milliseconds unused) override;

private:
    struct Locked {
        std::shared_ptr<ClientGroup> group;
        std::unique_lock<std::mutex> lock;
    };

    Locked lockGroup(const std::string& serverId, GroupCache& cache, bool create);
    ClientGroup::Client* findRegistered(const StoreRequest& request, Locked& locked,
                                        ServedRequest& reply);
    // Takes out a group that has no client (the lock is given up).
    void retireIfEmpty(Locked& locked, GroupCache& cache);
    // Applies an administrative change to one client under its group's lock; the record is the
    // client as it was before the change, none when it is not registered.
    std::optional<ClientRecord>
    changeClient(const std::string& serverId, const std::string& clientId,
                 const std::function<void(Locked&, ClientGroup::Client&, GroupCache&)>& change);
    // Puts the recorded answer of a repeated request in the reply; false when there is none.
    bool answeredBefore(const StoreRequest& request, ServedRequest& reply);
    void recordAnswer(const StoreRequest& request, const ServedRequest& reply);
    template <typename Action> void onDelivery(const Delivery& delivery, Action action);

    const Limits& limits_;
    ByteBudget& budget_;
    Register register_;
    RecordedAnswers answers_;
    std::atomic<std::size_t> clientCount_{0};
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
