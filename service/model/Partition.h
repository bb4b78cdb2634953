#ifndef VMQRV_SERVICE_MODEL_PARTITION_H
#define VMQRV_SERVICE_MODEL_PARTITION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/model/ByteBudget.h"
#include "service/model/Change.h"
#include "service/model/EventText.h"
#include "service/model/Limits.h"

namespace Velmora::Net::VmQuorvane::Service {

// The moment a request is decided at, read by the store: the model reads no clock. The wall
// clock dates last uses; the steady clock times leases and the window of recorded answers.
struct Moment {
    std::int64_t wall = 0; // milliseconds since 1970 (UTC)
    std::chrono::steady_clock::time_point steady;
};

// What every partition of a store shares: the limits, the byte budget and the count of clients
// of all server IDs (--max-clients holds for the store, not for one server ID).
struct StoreBounds {
    StoreBounds(const Limits& limits, ByteBudget& budget) : limits(limits), budget(budget) {}

    const Limits& limits;
    ByteBudget& budget;
    std::atomic<std::size_t> clients{0};
};

// One request to a partition: the client that sends it, its body, and its ID with the digest of
// its bytes (0: none; see Store.h for the window).
struct PartitionRequest {
    const std::string& clientId;
    std::string_view body;
    ByteCharge* arrived = nullptr; // the body's bytes charged as they arrived, or null
    std::uint32_t requestId = 0;
    std::uint64_t requestDigest = 0;
};

// What the model decided: an answer (code 0) or a refusal with its description.
struct Outcome {
    int code = 0;
    std::string text;
    std::vector<EventRef> events; // getEvents: the leased events in queue order
    std::uint64_t generation = 0; // getEvents: the registration the lease belongs to
    std::uint32_t lease = 0;      // getEvents: 0 when nothing was leased

    void refuse(int failureCode, std::string description) {
        code = failureCode;
        text = std::move(description);
    }
};

// A registered client as an operator sees it.
struct ClientState {
    std::string clientId;
    std::size_t queuedEvents = 0; // leased ones included
    std::size_t queuedBytes = 0;
    std::int64_t lastUsed = 0;
};

// The register model of one server ID: its clients in the order they registered, their queues
// with the bytes they hold, the leases of their fetches and the answers recorded for their
// requests with an ID. Every request is decided here, each check in one place and in one order;
// a store only locks the partition, says when the request arrives and keeps what changed. Pure:
// no lock, no clock, no I/O. Each operation that changes something tells the sink, when one is
// given, what it changed.
//
// Each queue entry refers to a shared event text. A getEvents leases the entries it hands out:
// no other fetch of the client gets them until the lease is acknowledged (the entries leave),
// released (they are free again) or past its deadline (free again at the next fetch).
class Partition {
public:
    Partition(std::string serverId, StoreBounds& bounds);
    ~Partition();
    Partition(const Partition&) = delete;
    Partition& operator=(const Partition&) = delete;

    const std::string& serverId() const { return serverId_; }
    const std::vector<std::string>& order() const { return order_; }
    bool hasClients() const { return !order_.empty(); }
    // No client is registered and no recorded answer is left at this moment: nothing the
    // partition holds can change an answer any more.
    bool idle(Moment now);
    // The entries in the queues of all clients (leased or free) and the bytes of their texts.
    std::pair<std::size_t, std::size_t> queued() const;
    std::optional<ClientState> state(const std::string& clientId) const;

    // The requests. A repeat of a request with an ID answered within the window gets the
    // recorded answer and changes nothing; refusals are not recorded.
    void registerClient(const PartitionRequest& request, Moment now, Outcome& outcome,
                        ChangeSink* sink = nullptr);
    void unregisterClient(const PartitionRequest& request, Moment now, Outcome& outcome,
                          ChangeSink* sink = nullptr);
    void getSharedClients(const PartitionRequest& request, Moment now, Outcome& outcome,
                          ChangeSink* sink = nullptr);
    void putEvents(const PartitionRequest& request, Moment now, Outcome& outcome,
                   ChangeSink* sink = nullptr);
    // Leases the client's free entries (after freeing those of expired leases). One pass marks
    // each entry and takes its text, so the lease holds exactly the answer's events and its
    // acknowledgement drops those and no others.
    void getEvents(const PartitionRequest& request, Moment now, Outcome& outcome,
                   ChangeSink* sink = nullptr);
    // The entries of the lease leave the queue, or are free again. A lease of another
    // registration, or one that expired or ended already, changes nothing.
    void acknowledge(const std::string& clientId, std::uint64_t generation, std::uint32_t lease,
                     ChangeSink* sink = nullptr);
    void release(const std::string& clientId, std::uint64_t generation, std::uint32_t lease,
                 ChangeSink* sink = nullptr);

    // The operator's remedies; each returns the client as it was, none when it is not
    // registered. They do not count as a use.
    std::optional<ClientState> remove(const std::string& clientId, ChangeSink* sink = nullptr);
    std::optional<ClientState> purge(const std::string& clientId, ChangeSink* sink = nullptr);
    // Removes the clients unused for longer than `unused` at `now`; returns them.
    std::vector<ClientState> expireUnused(std::chrono::milliseconds unused, std::int64_t now,
                                          ChangeSink* sink = nullptr);

private:
    struct Client {
        struct Entry {
            EventRef text;
            std::uint32_t lease = 0; // 0: free
        };
        struct Lease {
            std::uint32_t id = 0;
            std::chrono::steady_clock::time_point deadline;
            std::size_t entries = 0;
        };
        std::uint64_t generation = 0; // which registration of the client this is
        std::int64_t lastUsed = 0;
        std::deque<Entry> queue;
        std::size_t queuedBytes = 0; // bytes of event text in the queue
        std::vector<Lease> leases;
        std::uint32_t nextLease = 1;
        // The client's shared-clients answer, while the members it was written for stay (0:
        // none kept).
        std::string sharedClients;
        std::uint64_t sharedClientsOf = 0;
    };
    // A client's answers are mostly one text again and again (a put answers with the shared
    // clients, which seldom change): an answer equal to the one before shares its text.
    struct Answer {
        std::uint32_t id;
        std::uint64_t digest;
        std::chrono::steady_clock::time_point recorded;
        std::shared_ptr<const std::string> text;
    };

    Client* find(const std::string& clientId);
    // Ends the record of a lease of that registration of the client: gives the client and the
    // entries the lease held, or null when there is none (the client left or registered again,
    // or the lease ended already).
    Client* takeLease(const std::string& clientId, std::uint64_t generation, std::uint32_t lease,
                      std::size_t& entries);
    // The client of the request with its use dated, else a refusal in the outcome.
    Client* used(const PartitionRequest& request, Moment now, Outcome& outcome, ChangeSink* sink);
    // Puts the recorded answer of a repeated request in the outcome; false when there is none.
    bool answeredBefore(const PartitionRequest& request, Moment now, Outcome& outcome) const;
    void record(const PartitionRequest& request, Moment now, const Outcome& outcome,
                ChangeSink* sink);
    // Drops the answers older than the window: of one client, or of every client at most once
    // per window (or now, when forced).
    void expireAnswers(std::deque<Answer>& answers, Moment now) const;
    void sweepAnswers(Moment now, bool force);
    // The shared-clients answer to a member: the partition's other clients. Most requests find
    // the members as the last one did; a short answer is kept with the member until they change,
    // so that it is copied instead of written again.
    std::string sharedClients(Client& client, const std::string& clientId);
    void dropClient(const std::string& clientId, ChangeSink* sink);
    void dropQueue(Client& client);
    void enqueue(Client& client, const EventRef& text, std::string_view clientId, ChangeSink* sink);
    void endLease(Client& client, std::uint32_t lease, Change::Kind kind, std::string_view clientId,
                  ChangeSink* sink);

    const std::string serverId_;
    StoreBounds& bounds_;
    std::vector<std::string> order_; // client IDs in the order they registered
    std::uint64_t membership_ = 1;   // changes whenever a client is added or removed
    std::unordered_map<std::string, Client> members_;
    std::uint64_t nextGeneration_ = 1;
    // The recorded answers by client ID; they outlive the client's registration (the repeat of
    // an unregistration gets its answer) and end with the window.
    std::unordered_map<std::string, std::deque<Answer>> answers_;
    std::chrono::steady_clock::time_point lastSweep_{};
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
