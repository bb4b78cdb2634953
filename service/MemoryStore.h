#ifndef VMQRV_SERVICE_MEMORYSTORE_H
#define VMQRV_SERVICE_MEMORYSTORE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/ClientGroup.h"
#include "service/Register.h"
#include "service/Store.h"
#include "service/model/ByteBudget.h"
#include "service/model/Limits.h"
#include "service/model/Partition.h"

namespace Velmora::Net::VmQuorvane::Service {

// The register model in the memory of the process, gone when it ends: each server ID's partition
// under its own lock, every request decided by the partition. Requests of different server IDs
// take no common lock; queued events count against the budget.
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
    using Operation = void (Partition::*)(const PartitionRequest&, Moment, Outcome&, ChangeSink*);

    Locked lockGroup(const std::string& serverId, GroupCache& cache, bool create);
    // Locks the request's partition and lets it decide the request; a partition that holds
    // nothing more afterwards leaves the register.
    void serve(const StoreRequest& request, ServedRequest& reply, Operation operation, bool create);
    // Takes out a group whose partition is idle (the lock is given up).
    void retireIfIdle(Locked& locked, GroupCache& cache, Moment now);
    // Takes out, at most once per window of recorded answers, the groups left with neither
    // clients nor answers (those whose last client left while answers were held).
    void sweepIdle(Moment now);
    // Applies an administrative change to one client under its group's lock.
    std::optional<ClientRecord>
    changeClient(const std::string& serverId,
                 const std::function<std::optional<ClientState>(Partition&)>& change);
    template <typename Action> void onDelivery(const Delivery& delivery, Action action);

    StoreBounds bounds_;
    Register register_;
    std::atomic<std::int64_t> lastSweep_; // steady clock ticks of the last sweep
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
