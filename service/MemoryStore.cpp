#include "service/MemoryStore.h"

#include <algorithm>
#include <thread>

namespace Velmora::Net::VmQuorvane::Service {

namespace {

Moment moment() {
    return Moment{std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count(),
                  std::chrono::steady_clock::now()};
}

ClientRecord recordOf(const std::string& serverId, const ClientState& client, std::int64_t now) {
    return ClientRecord{serverId,           client.clientId, client.queuedEvents,
                        client.queuedBytes, client.lastUsed, now - client.lastUsed};
}

} // namespace

MemoryStore::MemoryStore(const Limits& limits, ByteBudget& budget)
    : bounds_(limits, budget), register_(bounds_),
      lastSweep_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

// Locks the group of a server ID, found through the connection's cache where it can be. A group
// found retired has just lost what it held; it is taken out and looked up again.
MemoryStore::Locked MemoryStore::lockGroup(const std::string& serverId, GroupCache& cache,
                                           bool create) {
    // Returns an empty Locked when the register gives no group. Otherwise the caller holds the
    // lock for as long as it keeps the result, and client pointers taken from the group are good
    // only that long.
    for (;;) {
        std::shared_ptr<ClientGroup> group =
            cache.group && cache.group->serverId() == serverId ? cache.group : nullptr;
        if (!group) {
            group = create ? register_.findOrAdd(serverId) : register_.find(serverId);
        }
        if (!group) {
            return {};
        }
        std::unique_lock<std::mutex> lock = group->lock();
        // Asked only under the lock: the group may have been retired between the lookup and the
        // locking.
        if (!group->retired()) {
            cache.group = group;
            return Locked{std::move(group), std::move(lock)};
        }
        // The group's lock is released before the register is called, here and wherever a group is
        // taken out; keep that order.
        lock.unlock();
        cache.group.reset();
        register_.remove(group);
        std::this_thread::yield();
    }
}

void MemoryStore::retireIfIdle(Locked& locked, GroupCache& cache, Moment now) {
    if (locked.group->retireIfIdle(now)) {
        locked.lock.unlock();
        cache.group.reset();
        register_.remove(locked.group);
    }
}

void MemoryStore::sweepIdle(Moment now) {
    const std::int64_t ticks = now.steady.time_since_epoch().count();
    std::int64_t last = lastSweep_.load(std::memory_order_relaxed);
    if (ticks - last < std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           bounds_.limits.recordedRequestAge)
                           .count() ||
        !lastSweep_.compare_exchange_strong(last, ticks)) {
        return;
    }
    for (const std::shared_ptr<ClientGroup>& group : register_.groups()) {
        std::unique_lock<std::mutex> lock = group->lock();
        if (!group->retired() && !group->partition().hasClients() && group->retireIfIdle(now)) {
            lock.unlock();
            register_.remove(group);
        }
    }
}

void MemoryStore::serve(const StoreRequest& request, ServedRequest& reply, Operation operation,
                        bool create) {
    const Moment now = moment();
    const PartitionRequest asked{request.clientId, request.body, request.arrived, request.requestId,
                                 request.requestDigest};
    Outcome outcome;
    Locked locked = lockGroup(request.serverId, request.cache, create);
    if (!locked.group) {
        // A server ID without a partition is decided as an empty one.
        Partition none(request.serverId, bounds_);
        (none.*operation)(asked, now, outcome, nullptr);
        reply.code = outcome.code;
        reply.text = std::move(outcome.text);
        return;
    }
    Partition& partition = locked.group->partition();
    (partition.*operation)(asked, now, outcome, nullptr);
    reply.code = outcome.code;
    reply.text = std::move(outcome.text);
    if (outcome.lease != 0) {
        reply.events = std::move(outcome.events);
        reply.delivery = Delivery{locked.group, request.serverId, request.clientId,
                                  outcome.generation, outcome.lease};
    }
    if (!partition.hasClients()) {
        retireIfIdle(locked, request.cache, now);
    }
    if (create) {
        locked = {};
        sweepIdle(now);
    }
}

void MemoryStore::registerClient(const StoreRequest& request, ServedRequest& reply) {
    serve(request, reply, &Partition::registerClient, true);
}

void MemoryStore::unregisterClient(const StoreRequest& request, ServedRequest& reply) {
    serve(request, reply, &Partition::unregisterClient, false);
}

void MemoryStore::getSharedClients(const StoreRequest& request, ServedRequest& reply) {
    serve(request, reply, &Partition::getSharedClients, false);
}

void MemoryStore::putEvents(const StoreRequest& request, ServedRequest& reply) {
    serve(request, reply, &Partition::putEvents, false);
}

void MemoryStore::getEvents(const StoreRequest& request, ServedRequest& reply) {
    serve(request, reply, &Partition::getEvents, false);
}

template <typename Action> void MemoryStore::onDelivery(const Delivery& delivery, Action action) {
    ClientGroup& group = *delivery.group;
    const auto lock = group.lock();
    action(group.partition(), static_cast<std::uint32_t>(delivery.lease));
}

void MemoryStore::acknowledge(const Delivery& delivery) {
    onDelivery(delivery, [&](Partition& partition, std::uint32_t lease) {
        partition.acknowledge(delivery.clientId, delivery.generation, lease);
    });
}

void MemoryStore::release(const Delivery& delivery) {
    onDelivery(delivery, [&](Partition& partition, std::uint32_t lease) {
        partition.release(delivery.clientId, delivery.generation, lease);
    });
}

Census MemoryStore::census() {
    const Moment now = moment();
    sweepIdle(now);
    Census census;
    census.clients = bounds_.clients.load(std::memory_order_relaxed);
    for (const std::shared_ptr<ClientGroup>& group : register_.groups()) {
        const auto lock = group->lock();
        if (group->retired() || !group->partition().hasClients()) {
            continue;
        }
        const auto [events, bytes] = group->partition().queued();
        ++census.serverIds;
        census.queuedEvents += events;
        census.queuedEventBytes += bytes;
    }
    return census;
}

std::vector<ClientRecord> MemoryStore::listClients(const std::string* serverId) {
    std::vector<std::shared_ptr<ClientGroup>> groups;
    if (serverId == nullptr) {
        groups = register_.groups();
        std::sort(groups.begin(), groups.end(), [](const auto& left, const auto& right) {
            return left->serverId() < right->serverId();
        });
    } else if (std::shared_ptr<ClientGroup> group = register_.find(*serverId)) {
        groups.push_back(std::move(group));
    }
    std::vector<ClientRecord> records;
    const std::int64_t now = moment().wall;
    for (const std::shared_ptr<ClientGroup>& group : groups) {
        const auto lock = group->lock();
        for (const std::string& clientId : group->partition().order()) {
            records.push_back(
                recordOf(group->serverId(), *group->partition().state(clientId), now));
        }
    }
    return records;
}

std::optional<ClientRecord>
MemoryStore::changeClient(const std::string& serverId,
                          const std::function<std::optional<ClientState>(Partition&)>& change) {
    const Moment now = moment();
    GroupCache cache;
    Locked locked = lockGroup(serverId, cache, false);
    if (!locked.group) {
        return std::nullopt;
    }
    const std::optional<ClientState> before = change(locked.group->partition());
    if (!locked.group->partition().hasClients()) {
        retireIfIdle(locked, cache, now);
    }
    if (!before) {
        return std::nullopt;
    }
    return recordOf(serverId, *before, now.wall);
}

std::optional<ClientRecord> MemoryStore::removeClient(const std::string& serverId,
                                                      const std::string& clientId) {
    return changeClient(serverId, [&](Partition& partition) { return partition.remove(clientId); });
}

std::optional<ClientRecord> MemoryStore::purgeQueue(const std::string& serverId,
                                                    const std::string& clientId) {
    return changeClient(serverId, [&](Partition& partition) { return partition.purge(clientId); });
}

std::vector<ClientRecord> MemoryStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<ClientRecord> expired;
    const Moment now = moment();
    sweepIdle(now);
    for (std::shared_ptr<ClientGroup>& group : register_.groups()) {
        Locked locked{group, group->lock()};
        if (group->retired()) {
            continue;
        }
        for (const ClientState& client : group->partition().expireUnused(unused, now.wall)) {
            expired.push_back(recordOf(group->serverId(), client, now.wall));
        }
        if (!group->partition().hasClients()) {
            GroupCache none;
            retireIfIdle(locked, none, now);
        }
    }
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Service
