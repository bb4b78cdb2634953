#ifndef VMQRV_SERVICE_SERVICECORE_H
#define VMQRV_SERVICE_SERVICECORE_H

#include "service/ByteBudget.h"
#include "service/ClientGroup.h"
#include "service/EventText.h"
#include "service/HeaderBlock.h"
#include "service/Limits.h"
#include "service/Register.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Net::VmQuorvane::Service {

// The lease on the events of one getEvents answer: they stay queued, and no other fetch of the
// client gets them, until the answer is acknowledged, released or the lease expires.
struct Delivery {
    std::shared_ptr<ClientGroup> group;
    std::string clientId;
    std::uint64_t generation = 0; // which registration of the client the events belong to
    std::uint32_t lease = 0;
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
};

// The Quorvane service: a register of clients keyed by server ID and client ID, one event queue
// per client, and the six operations. Clients of one server ID share events. Every request is
// either applied whole or refused with nothing changed. Safe to call from several threads;
// requests of different server IDs take no common lock.
class ServiceCore {
public:
    explicit ServiceCore(const Limits& limits = Limits{});

    const Limits& limits() const { return limits_; }
    // Queued event bytes and request bodies still arriving, against --max-total-queued-bytes.
    ByteBudget& budget() { return budget_; }
    const ByteBudget& budget() const { return budget_; }

    // The refusal of a request whose header block or body is larger than the limits allow, or
    // nullopt when both fit. A server checks this before it reads the request.
    std::optional<ServedRequest> refuseOversized(std::size_t headerBytes,
                                                 std::size_t bodyBytes) const;
    // The refusal of a request whose bytes, while arriving, did not fit under the total bound.
    ServedRequest refuseOverTotal(std::size_t payloadBytes) const;

    // Serves one request: its header block and body as they arrived. The cache belongs to the
    // caller's connection. When the bytes of the request were charged to the budget as they
    // arrived, `arrived` holds that charge; a put takes its events' share of it.
    ServedRequest handle(std::string_view headerBlock, std::string_view body, GroupCache& cache,
                         ByteCharge* arrived = nullptr);

    // Drops the events of a delivery from the client's queue. A delivery of a client that has
    // since unregistered, or one that ended already, changes nothing.
    void acknowledge(const Delivery& delivery);
    // Gives the events of a delivery back to the queue for the next fetch (the answer was
    // abandoned: its connection was lost, or the next exchange began).
    void release(const Delivery& delivery);

private:
    struct Request {
        const HeaderBlock& headers;
        std::string_view body;
        const std::string& serverId;
        const std::string& clientId;
        GroupCache& cache;
        ByteCharge* arrived;
    };
    struct Locked {
        std::shared_ptr<ClientGroup> group;
        std::unique_lock<std::mutex> lock;
    };

    ServedRequest serve(const HeaderBlock& headers, std::string_view body, GroupCache& cache,
                        ByteCharge* arrived, ServedRequest reply);
    void registerClient(const Request& request, ServedRequest& reply);
    void unregisterClient(const Request& request, ServedRequest& reply);
    void getSharedClients(const Request& request, ServedRequest& reply);
    void putEvents(const Request& request, ServedRequest& reply);
    void getEvents(const Request& request, ServedRequest& reply);
    Locked lockGroup(const std::string& serverId, GroupCache& cache, bool create);
    ClientGroup::Client* findRegistered(const Request& request, Locked& locked,
                                        ServedRequest& reply);
    template <typename Action> void onDelivery(const Delivery& delivery, Action action);

    const Limits limits_;
    ByteBudget budget_;
    Register register_;
    std::atomic<std::size_t> clientCount_{0};
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
