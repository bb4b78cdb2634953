/*
 * Serves the clients' requests and the administration of clients on top of the groups, one per
 * server ID. A request locks its group, looks for an answer recorded under its request ID, acts,
 * and records its own answer before the lock goes, so a repeat gets the first answer without
 * acting twice. Fetched events are leased instead, and the delivery handed out settles them later.
 * The client count spans all groups and is atomic because no group's lock covers it. A group that
 * loses its last client is retired under its lock and leaves the register after that lock is
 * released.
 */
#include "service/MemoryStore.h"

#include <algorithm>
#include <thread>

#include "service/Refusal.h"
#include "service/SharedClientsDocument.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;

namespace {

// Wall-clock time, for idle times and records; lease deadlines use the steady clock, so setting
// the system clock does not move them.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ClientRecord recordOf(const std::string& serverId, const std::string& clientId,
                      const ClientGroup::Client& client, std::int64_t now) {
    return ClientRecord{serverId,           clientId,        client.queue.size(),
                        client.queuedBytes, client.lastUsed, now - client.lastUsed};
}

} // namespace

MemoryStore::MemoryStore(const Limits& limits, ByteBudget& budget)
    : limits_(limits), budget_(budget), register_(budget),
      answers_(limits.recordedRequests, limits.recordedRequestAge) {}

// Locks the group of a server ID, found through the connection's cache where it can be. A group
// found retired has just lost its last client; it is taken out and looked up again.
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

// On success the client counts as used now, even if the request turns out to be a repeat. On
// failure the refusal is already in the reply, but answeredBefore() may still replace it with a
// recorded answer.
ClientGroup::Client* MemoryStore::findRegistered(const StoreRequest& request, Locked& locked,
                                                 ServedRequest& reply) {
    locked = lockGroup(request.serverId, request.cache, false);
    ClientGroup::Client* client = locked.group ? locked.group->find(request.clientId) : nullptr;
    if (client == nullptr) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
    } else {
        client->lastUsed = nowMilliseconds();
    }
    return client;
}

// After this the lock may be gone, so callers must not touch the group's state again. The shared
// pointer in locked keeps the group itself alive.
void MemoryStore::retireIfEmpty(Locked& locked, GroupCache& cache) {
    if (locked.group->retireIfEmpty()) {
        locked.lock.unlock();
        cache.group.reset();
        register_.remove(locked.group);
    }
}

// Looked up under the lock of the client's group, where the group still exists: the request
// that recorded the answer held it until the answer was recorded.
bool MemoryStore::answeredBefore(const StoreRequest& request, ServedRequest& reply) {
    // A request ID of 0 takes no part in recording: such a request is carried out each time it
    // arrives.
    if (request.requestId == 0) {
        return false;
    }
    std::optional<std::string> answer =
        answers_.find(request.serverId, request.clientId, request.requestId, request.requestDigest);
    if (!answer) {
        return false;
    }
    reply.code = 0;
    reply.text = std::move(*answer);
    return true;
}

// Refusals are not recorded, so a request refused for a full queue can succeed when sent again
// under the same ID.
void MemoryStore::recordAnswer(const StoreRequest& request, const ServedRequest& reply) {
    if (request.requestId != 0 && reply.code == 0) {
        answers_.record(request.serverId, request.clientId, request.requestId,
                        request.requestDigest, reply.text);
    }
}

void MemoryStore::registerClient(const StoreRequest& request, ServedRequest& reply) {
    Locked locked = lockGroup(request.serverId, request.cache, true);
    ClientGroup& group = *locked.group;
    // A repeat may come after its client has left; the lookup above may then have created an empty
    // group, which is retired again here.
    if (answeredBefore(request, reply)) {
        retireIfEmpty(locked, request.cache);
        return;
    }
    // A client that is registered already skips the limit and keeps its queue, leases and
    // generation.
    if (group.find(request.clientId) == nullptr) {
        // Groups of other server IDs register at the same time, so the place is reserved by
        // compare-and-exchange. With a limit of 10000 and a count of 9999, two may both read 9999;
        // one stores 10000, the other fails, reloads 10000 and is refused.
        std::size_t count = clientCount_.load(std::memory_order_relaxed);
        do {
            if (count >= limits_.maxClients) {
                reply.fail(
                    FailureCode::overLimit,
                    Refusal::clientLimit(request.serverId, request.clientId, limits_.maxClients));
                retireIfEmpty(locked, request.cache);
                return;
            }
        } while (!clientCount_.compare_exchange_weak(count, count + 1));
        group.add(request.clientId);
    }
    ClientGroup::Client& client = *group.find(request.clientId);
    client.lastUsed = nowMilliseconds();
    reply.text = group.sharedClients(client, request.clientId);
    recordAnswer(request, reply);
}

void MemoryStore::unregisterClient(const StoreRequest& request, ServedRequest& reply) {
    Locked locked;
    const ClientGroup::Client* client = findRegistered(request, locked, reply);
    // The recorded answer is looked for before the null check: a repeated unregister finds its
    // client gone, yet must get the first success and not the refusal.
    if (answeredBefore(request, reply) || client == nullptr) {
        return;
    }
    // The client pointer is dead from here on. The answer is written anew from the remaining
    // members, as the kept one went with the client.
    locked.group->remove(request.clientId);
    clientCount_.fetch_sub(1);
    reply.text = writeSharedClientsDocument(locked.group->order(), &request.clientId);
    // Recorded while the lock is still held, so that a repeat waiting for the group finds the
    // answer.
    recordAnswer(request, reply);
    if (locked.group->retired()) {
        locked.lock.unlock();
        request.cache.group.reset();
        register_.remove(locked.group);
    }
}

void MemoryStore::getSharedClients(const StoreRequest& request, ServedRequest& reply) {
    Locked locked;
    if (ClientGroup::Client* client = findRegistered(request, locked, reply)) {
        reply.text = locked.group->sharedClients(*client, request.clientId);
    }
}

// Delivers to all other members or to none: every queue is checked and all memory charged before
// the first entry is added. The lock is held throughout, so neither the checks nor the recipient
// pointers go stale.
void MemoryStore::putEvents(const StoreRequest& request, ServedRequest& reply) {
    Locked locked;
    ClientGroup::Client* sender = findRegistered(request, locked, reply);
    if (answeredBefore(request, reply) || sender == nullptr) {
        return;
    }
    ClientGroup& group = *locked.group;
    const std::size_t size = request.body.size();
    std::vector<ClientGroup::Client*> recipients;
    recipients.reserve(group.order().size());
    for (const std::string& id : group.order()) {
        if (id == request.clientId) {
            continue;
        }
        ClientGroup::Client* client = group.find(id);
        // One full queue refuses the event for everyone: with a bound of 64 MiB, 60 MiB waiting
        // and 5 MiB arriving fails, although other queues may have room.
        if (client->queuedBytes + size > limits_.maxQueuedBytes) {
            reply.fail(FailureCode::overLimit,
                       Refusal::fullQueue(request.serverId, id, client->queuedBytes, size,
                                          limits_.maxQueuedBytes));
            return;
        }
        recipients.push_back(client);
    }
    // An empty body or a lone sender stores nothing and charges nothing, but still gets a normal
    // answer.
    if (size != 0 && !recipients.empty()) {
        // The text's bytes were charged as they arrived, or are charged now; the entries too.
        ByteCharge textCharge =
            request.arrived != nullptr ? request.arrived->split(size) : ByteCharge(budget_);
        // A body of 1000 bytes needs 1000 + 96 = 1096: if all of it was charged on arrival, 96 are
        // added, else the full 1096. Three recipients add 3 * 32 = 96 for entries. The split takes
        // at most size, so the subtraction cannot wrap. If either charge fails, the destructors
        // give both back.
        ByteCharge entryCharge(budget_);
        if (!textCharge.grow(size + eventTextOverhead - textCharge.bytes()) ||
            !entryCharge.grow(recipients.size() * queueEntryOverhead)) {
            reply.fail(FailureCode::overLimit, Refusal::totalBound(size, budget_.limit()));
            return;
        }
        // The body is copied once into the text, which takes over its charge; each queue then
        // holds only a reference.
        const EventRef text =
            std::make_shared<const EventText>(request.body, std::move(textCharge));
        for (ClientGroup::Client* client : recipients) {
            group.enqueue(*client, text);
        }
        entryCharge.detach(); // the group gives it back as the entries leave
    }
    reply.text = group.sharedClients(*sender, request.clientId);
    recordAnswer(request, reply);
}

// Nothing is recorded here: events whose delivery is not acknowledged become free again, and a
// later fetch gets them. Without free events no delivery is set, so there is nothing to settle.
void MemoryStore::getEvents(const StoreRequest& request, ServedRequest& reply) {
    Locked locked;
    ClientGroup::Client* client = findRegistered(request, locked, reply);
    if (client == nullptr) {
        return;
    }
    std::uint32_t lease = 0;
    reply.events =
        locked.group->lease(*client, ClientGroup::Clock::now(), limits_.deliveryLease, lease);
    if (lease != 0) {
        reply.delivery =
            Delivery{locked.group, request.serverId, request.clientId, client->generation, lease};
    }
}

// The client is looked up again because it may have left since the fetch. Suppose generation 4
// fetched under lease 1, left, and registered anew as generation 5, whose first lease is also 1:
// without the comparison the old delivery would settle the new client's events. If the group was
// replaced meanwhile, the delivery still points to the old one, which has no clients.
template <typename Action> void MemoryStore::onDelivery(const Delivery& delivery, Action action) {
    ClientGroup& group = *delivery.group;
    const auto lock = group.lock();
    ClientGroup::Client* client = group.find(delivery.clientId);
    if (client != nullptr && client->generation == delivery.generation) {
        action(group, *client);
    }
}

void MemoryStore::acknowledge(const Delivery& delivery) {
    onDelivery(delivery, [&](ClientGroup& group, ClientGroup::Client& client) {
        group.acknowledge(client, static_cast<std::uint32_t>(delivery.lease));
    });
}

// Frees the events at once, where an unsettled delivery would hold them until its deadline.
void MemoryStore::release(const Delivery& delivery) {
    onDelivery(delivery, [&](ClientGroup& group, ClientGroup::Client& client) {
        group.release(client, static_cast<std::uint32_t>(delivery.lease));
    });
}

// Groups are locked one after another, so the totals are no snapshot of one instant and may
// disagree with the client count. A text of 1000 bytes in three queues counts as 3000 here, though
// the budget is charged for it once.
Census MemoryStore::census() {
    Census census;
    census.clients = clientCount_.load(std::memory_order_relaxed);
    for (const std::shared_ptr<ClientGroup>& group : register_.groups()) {
        const auto lock = group->lock();
        if (group->retired()) {
            continue;
        }
        const auto [events, bytes] = group->queued();
        ++census.serverIds;
        census.queuedEvents += events;
        census.queuedEventBytes += bytes;
    }
    return census;
}

// A null server ID lists all groups, sorted by server ID; within a group, clients come in the
// order they registered. Listing does not count as use.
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
    const std::int64_t now = nowMilliseconds();
    for (const std::shared_ptr<ClientGroup>& group : groups) {
        const auto lock = group->lock();
        for (const std::string& clientId : group->order()) {
            records.push_back(recordOf(group->serverId(), clientId, *group->find(clientId), now));
        }
    }
    return records;
}

// Returns the client as it was before the change, or nothing if it is not registered. The record
// is made first because the change may erase the client.
std::optional<ClientRecord> MemoryStore::changeClient(
    const std::string& serverId, const std::string& clientId,
    const std::function<void(Locked&, ClientGroup::Client&, GroupCache&)>& change) {
    GroupCache cache;
    Locked locked = lockGroup(serverId, cache, false);
    ClientGroup::Client* client = locked.group ? locked.group->find(clientId) : nullptr;
    if (client == nullptr) {
        return std::nullopt;
    }
    ClientRecord record = recordOf(serverId, clientId, *client, nowMilliseconds());
    change(locked, *client, cache);
    return record;
}

std::optional<ClientRecord> MemoryStore::removeClient(const std::string& serverId,
                                                      const std::string& clientId) {
    return changeClient(serverId, clientId,
                        [&](Locked& locked, ClientGroup::Client&, GroupCache& cache) {
                            // This ends the client that the lambda was given by reference, which
                            // is why that parameter has no name.
                            locked.group->remove(clientId);
                            clientCount_.fetch_sub(1);
                            retireIfEmpty(locked, cache);
                        });
}

std::optional<ClientRecord> MemoryStore::purgeQueue(const std::string& serverId,
                                                    const std::string& clientId) {
    return changeClient(serverId, clientId,
                        [](Locked& locked, ClientGroup::Client& client, GroupCache&) {
                            locked.group->purge(client);
                        });
}

// The comparison is strict: with a bound of 60000 ms, a client idle for exactly 60000 stays and
// one idle for 60001 goes. A client used after the time was read has a negative idle time and
// stays.
std::vector<ClientRecord> MemoryStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<ClientRecord> expired;
    const std::int64_t now = nowMilliseconds();
    for (std::shared_ptr<ClientGroup>& group : register_.groups()) {
        Locked locked{group, group->lock()};
        if (group->retired()) {
            continue;
        }
        // Collected first, because remove() changes the order list that this loop walks.
        std::vector<std::string> stale;
        for (const std::string& clientId : group->order()) {
            if (now - group->find(clientId)->lastUsed > unused.count()) {
                stale.push_back(clientId);
            }
        }
        for (const std::string& clientId : stale) {
            expired.push_back(recordOf(group->serverId(), clientId, *group->find(clientId), now));
            group->remove(clientId);
            clientCount_.fetch_sub(1);
        }
        // No connection is involved, so the cache is a dummy. Connections that still cache the
        // group find it retired at their next lockGroup() and drop it.
        GroupCache none;
        retireIfEmpty(locked, none);
    }
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Service
