#ifndef VMQRV_SERVICE_SERVICECORE_H
#define VMQRV_SERVICE_SERVICECORE_H

#include "service/HeaderBlock.h"
#include "service/Limits.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Velmora::Net::VmQuorvane::Service {

// Events handed out by one getEvents answer. They stay queued until the answer is acknowledged.
struct Delivery {
    std::string serverId;
    std::string clientId;
    std::uint64_t generation = 0; // which registration of the client the events belong to
    std::uint64_t end = 0;        // position in the client's event stream up to which they reach
};

// One request as the service served it: its outcome, an answer (code 0) or a failure code with
// its description, and what the request named, as far as it could be read, for a server's log.
struct ServedRequest {
    int code = 0;
    std::string text;
    std::optional<Delivery> delivery; // set for a getEvents answer that carries events
    std::string operation;
    std::string serverId;
    std::string clientId;
    std::string correlationId;
};

// The Quorvane service: a register of clients keyed by server ID and client ID, one event queue
// per client, and the six operations. Clients of one server ID share events. Every request is
// either applied whole or refused with nothing changed. Safe to call from several threads.
class ServiceCore {
public:
    explicit ServiceCore(const Limits& limits = Limits{});

    const Limits& limits() const { return limits_; }

    // The refusal of a request whose header block or body is larger than the limits allow, or
    // nullopt when both fit. A server checks this before it reads the request.
    std::optional<ServedRequest> refuseOversized(std::size_t headerBytes,
                                                 std::size_t bodyBytes) const;

    // Serves one request: its header block and body as they arrived.
    ServedRequest handle(std::string_view headerBlock, std::string_view body);

    // Drops the events of a delivery from the client's queue. A delivery of a client that has
    // since unregistered, or one acknowledged already, changes nothing.
    void acknowledge(const Delivery& delivery);

private:
    struct Client {
        std::uint64_t generation = 0;
        std::string queue;      // queued events, joined in the order they were put
        std::uint64_t base = 0; // stream position of the first queued byte
    };
    struct Group {
        std::vector<std::string> order; // client IDs in the order they registered
        std::unordered_map<std::string, Client> members;
    };
    struct Request {
        const HeaderBlock& headers;
        std::string_view body;
        const std::string& serverId;
        const std::string& clientId;
    };

    ServedRequest serve(const HeaderBlock& headers, std::string_view body, ServedRequest served);
    void registerClient(const Request& request, ServedRequest& served);
    void unregisterClient(const Request& request, ServedRequest& served);
    void getSharedClients(const Request& request, ServedRequest& served);
    void putEvents(const Request& request, ServedRequest& served);
    void getEvents(const Request& request, ServedRequest& served);
    Group* findRegistered(const Request& request, ServedRequest& served);
    static std::vector<std::string> othersOf(const Group& group, const std::string& clientId);

    const Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Group> groups_;
    std::size_t clientCount_ = 0;
    std::uint64_t nextGeneration_ = 1;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
