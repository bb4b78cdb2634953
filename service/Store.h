#ifndef VMQRV_SERVICE_STORE_H
#define VMQRV_SERVICE_STORE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ClientGroup.h"
#include "service/Register.h"
#include "service/model/ByteBudget.h"
#include "service/model/EventText.h"

namespace Velmora::Net::VmQuorvane::Service {

// The lease on the events of one getEvents answer: they stay queued, and no other fetch of the
// client gets them, until the answer is acknowledged, released or the lease expires.
struct Delivery {
    std::shared_ptr<ClientGroup> group; // the memory store's group of the client, else empty
    std::string serverId;
    std::string clientId;
    std::uint64_t generation = 0; // which registration of the client the events belong to
    std::uint64_t lease = 0;
};

// The outcome of one request: an answer (code 0) or a failure code with its description. The
// answer is text followed by the event texts; only getEvents has events, and only it has no
// text. The events are shared with the queues: an answer holds no copy of them.
struct ServedRequest {
    int code = 0;
    std::string text;
    std::vector<EventRef> events;
    std::optional<Delivery> delivery; // set for a getEvents answer that carries events
    std::string operation;            // what the request asked for, as far as it could be read
    std::string serverId;
    std::string clientId;
    std::string correlationId;

    std::size_t answerSize() const;
    // The whole answer as one text (a copy, for a host that needs one).
    std::string joined() const;
    void fail(int failureCode, std::string description);
};

// What the service holds at one moment, for an operator.
struct Census {
    std::size_t serverIds = 0;
    std::size_t clients = 0;
    std::size_t queuedEvents = 0;     // queue entries: an event put for three clients counts 3
    std::size_t queuedEventBytes = 0; // the bytes of their texts, counted the same way
};

// One registered client, for an operator. A client is used by every request that names it
// (registerClient, unregisterClient, getSharedClients, putEvents as the sender, getEvents); the
// acknowledgement of an answer belongs to the getEvents before it, and events put for the client
// by others do not use it.
struct ClientRecord {
    std::string serverId;
    std::string clientId;
    std::size_t queuedEvents = 0; // leased ones included
    std::size_t queuedBytes = 0;  // the bytes of their texts
    std::int64_t lastUsed = 0;    // milliseconds since 1970 (UTC) on the store's clock
    std::int64_t unusedFor = 0;   // milliseconds from the last use to the moment of the reading
};

// One request of a registered identity, as a store sees it: headers checked already.
struct StoreRequest {
    const std::string& serverId;
    const std::string& clientId;
    std::string_view body;
    GroupCache& cache;   // the caller's connection's, for a store that keeps groups in memory
    ByteCharge* arrived; // the bytes of the request charged as they arrived, or null
    // The channel's ID of a request that changes something, 0 for none, and a digest of its
    // bytes. A request whose ID and digest the store recorded for the client within the window
    // (Limits::recordedRequests, recordedRequestAge) gets the recorded answer and changes
    // nothing; else its answer is recorded when it is applied. Refusals are not recorded.
    std::uint32_t requestId = 0;
    std::uint64_t requestDigest = 0;
};

// Where the register and the queues live. Every operation is applied whole or not at all: a
// refusal (a failure code in the reply) or an exception changes nothing. Safe to call from
// several threads. registerClient, unregisterClient and putEvents look up and record the
// request's ID (StoreRequest::requestId) in the same step as they apply it, so that a request
// and its repeat, even at once on two connections or instances, are applied once.
class Store {
public:
    virtual ~Store() = default;

    virtual void registerClient(const StoreRequest& request, ServedRequest& reply) = 0;
    virtual void unregisterClient(const StoreRequest& request, ServedRequest& reply) = 0;
    virtual void getSharedClients(const StoreRequest& request, ServedRequest& reply) = 0;
    virtual void putEvents(const StoreRequest& request, ServedRequest& reply) = 0;
    virtual void getEvents(const StoreRequest& request, ServedRequest& reply) = 0;
    // Drops the events of a delivery from the client's queue. A delivery of a client that has
    // since unregistered, or one that ended already, changes nothing.
    virtual void acknowledge(const Delivery& delivery) = 0;
    // Gives the events of a delivery back to the queue for the next fetch.
    virtual void release(const Delivery& delivery) = 0;
    // What is registered and queued now.
    virtual Census census() = 0;

    // The operator's view and remedies. Every registered client (of one server ID when one is
    // given), ordered by server ID and then by registration.
    virtual std::vector<ClientRecord> listClients(const std::string* serverId) = 0;
    // Removes a client with its queue, as its own unregistration would; returns what it held,
    // nullopt when it is not registered. Using it does not count as a use.
    virtual std::optional<ClientRecord> removeClient(const std::string& serverId,
                                                     const std::string& clientId) = 0;
    // Drops every event queued for a client, leased ones too (their acknowledgement then drops
    // nothing); the client stays registered. Returns what was dropped, nullopt when the client is
    // not registered.
    virtual std::optional<ClientRecord> purgeQueue(const std::string& serverId,
                                                   const std::string& clientId) = 0;
    // Removes, with their queues, the clients not used for longer than the given time on the
    // store's clock; returns them.
    virtual std::vector<ClientRecord> expireClients(std::chrono::milliseconds unused) = 0;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
