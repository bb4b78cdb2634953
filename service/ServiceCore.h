#ifndef VMQRV_SERVICE_SERVICECORE_H
#define VMQRV_SERVICE_SERVICECORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/HeaderBlock.h"
#include "service/Register.h"
#include "service/Store.h"
#include "service/model/ByteBudget.h"
#include "service/model/Limits.h"

namespace Velmora::Net::VmQuorvane::Service {

// Makes the store of a service, given its limits and its budget.
using StoreFactory = std::function<std::unique_ptr<Store>(const Limits&, ByteBudget&)>;

// The Quorvane service: a register of clients keyed by server ID and client ID, one event queue
// per client, and the six operations. Clients of one server ID share events. Every request is
// either applied whole or refused with nothing changed. Safe to call from several threads. The
// register and the queues live in a store: by default in memory, where requests of different
// server IDs take no common lock.
class ServiceCore {
public:
    explicit ServiceCore(const Limits& limits = Limits{}, const StoreFactory& store = {});

    const Limits& limits() const { return limits_; }
    // Queued event bytes and request bodies still arriving, against --max-total-queued-bytes.
    ByteBudget& budget() { return budget_; }
    const ByteBudget& budget() const { return budget_; }

    // Counts what the store holds, for an operator.
    Census census() { return store_->census(); }
    // The clients and their queues, for an operator (see Store). Reach the store directly: a
    // host serves them only to callers it has checked, and the embedded service not at all.
    std::vector<ClientRecord> listClients(const std::string* serverId) {
        return store_->listClients(serverId);
    }
    std::optional<ClientRecord> removeClient(const std::string& serverId,
                                             const std::string& clientId) {
        return store_->removeClient(serverId, clientId);
    }
    std::optional<ClientRecord> purgeQueue(const std::string& serverId,
                                           const std::string& clientId) {
        return store_->purgeQueue(serverId, clientId);
    }
    std::vector<ClientRecord> expireClients(std::chrono::milliseconds unused) {
        return store_->expireClients(unused);
    }

    // The refusal of a request whose header block or body is larger than the limits allow, or
    // nullopt when both fit. A server checks this before it reads the request.
    std::optional<ServedRequest> refuseOversized(std::size_t headerBytes,
                                                 std::size_t bodyBytes) const;
    // The refusal of a request whose bytes, while arriving, did not fit under the total bound.
    ServedRequest refuseOverTotal(std::size_t payloadBytes) const;

    // Serves one request: its header block and body as they arrived. The cache belongs to the
    // caller's connection. When the bytes of the request were charged to the budget as they
    // arrived, `arrived` holds that charge; a put takes its events' share of it. A request with
    // an ID (not 0) that changes something (register, unregister, put) is applied once however
    // often it comes: a repeat within the window gets the recorded answer.
    ServedRequest handle(std::string_view headerBlock, std::string_view body, GroupCache& cache,
                         ByteCharge* arrived = nullptr, std::uint32_t requestId = 0);

    // Drops the events of a delivery from the client's queue. A delivery of a client that has
    // since unregistered, or one that ended already, changes nothing.
    void acknowledge(const Delivery& delivery);
    // Gives the events of a delivery back to the queue for the next fetch (the answer was
    // abandoned: its connection was lost, or the next exchange began).
    void release(const Delivery& delivery);

private:
    // The headers that name the operation and the client, each looked up once.
    struct Identity {
        const std::string* operation;
        const std::string* serverId;
        const std::string* clientId;
    };
    void serve(std::string_view headerBlock, const HeaderBlock& headers, const Identity& identity,
               std::string_view body, GroupCache& cache, ByteCharge* arrived,
               std::uint32_t requestId, ServedRequest& reply);

    const Limits limits_;
    ByteBudget budget_;
    std::unique_ptr<Store> store_;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
