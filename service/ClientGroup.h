#ifndef VMQRV_SERVICE_CLIENTGROUP_H
#define VMQRV_SERVICE_CLIENTGROUP_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/ByteBudget.h"
#include "service/EventText.h"

namespace Velmora::Net::VmQuorvane::Service {

// The clients of one server ID and their event queues, under one lock of their own: requests of
// different server IDs never wait for each other. Every member function but lock() expects the
// caller to hold the lock.
//
// Each queue entry refers to a shared event text. A getEvents leases the entries it hands out:
// no other fetch of the client gets them until the lease is acknowledged (the entries leave),
// released (they are free again) or past its deadline (free again at the next fetch).
class ClientGroup {
public:
    using Clock = std::chrono::steady_clock;

    struct Client {
        struct Entry {
            EventRef text;
            std::uint32_t lease = 0; // 0: free
        };
        struct Lease {
            std::uint32_t id = 0;
            Clock::time_point deadline;
            std::size_t entries = 0;
        };
        std::uint64_t generation = 0; // which registration of the client this is
        std::int64_t lastUsed = 0;    // milliseconds since 1970 (UTC) of its last request
        std::deque<Entry> queue;
        std::size_t queuedBytes = 0; // bytes of event text in the queue
        std::vector<Lease> leases;
        std::uint32_t nextLease = 1;
        // The client's shared-clients answer, while the members it was written for stay (0:
        // none kept).
        std::string sharedClients;
        std::uint64_t sharedClientsOf = 0;
    };

    ClientGroup(std::string serverId, ByteBudget& budget);
    ~ClientGroup();
    ClientGroup(const ClientGroup&) = delete;
    ClientGroup& operator=(const ClientGroup&) = delete;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    const std::string& serverId() const { return serverId_; }
    // Set once the group lost its last client and left the register; a new group takes its
    // place for a client that registers again.
    bool retired() const { return retired_; }
    const std::vector<std::string>& order() const { return order_; }
    Client* find(const std::string& clientId);
    // The entries in the queues of all clients (leased or free) and the bytes of their texts.
    std::pair<std::size_t, std::size_t> queued() const;

    // The shared-clients answer to a member: the group's other clients. Most requests of a group
    // find its members as the last one did; a short answer is kept with the member until they
    // change, so that it is copied instead of written again.
    std::string sharedClients(Client& client, const std::string& clientId);

    // Adds a client (false when it is registered already, nothing changes then).
    bool add(const std::string& clientId);
    // Removes a client with its queue; retires the group when it was the last one.
    void remove(const std::string& clientId);

    // Retires a group that has no client (one created for a registration that was refused).
    bool retireIfEmpty() { return retired_ = order_.empty(); }

    // Drops every entry of the client's queue, leased ones too, and ends its leases.
    void purge(Client& client);

    // Appends a text to the queue of a client; the caller has charged queueEntryOverhead.
    void enqueue(Client& client, const EventRef& text);
    // Leases the client's free entries (after freeing those of expired leases) and returns their
    // texts in queue order; empty (and no lease) when there are none. One pass under the group's
    // lock marks each entry and takes its text, so the lease holds exactly the answer's events
    // and its acknowledgement drops those and no others.
    std::vector<EventRef> lease(Client& client, Clock::time_point now, Clock::duration length,
                                std::uint32_t& leaseId);
    // The entries of the lease leave the queue. A lease that expired or ended already changes
    // nothing.
    void acknowledge(Client& client, std::uint32_t leaseId);
    // The entries of the lease are free again.
    void release(Client& client, std::uint32_t leaseId);

private:
    std::mutex mutex_;
    const std::string serverId_;
    ByteBudget& budget_;
    bool retired_ = false;
    std::vector<std::string> order_; // client IDs in the order they registered
    std::uint64_t membership_ = 1;   // changes whenever a client is added or removed
    std::unordered_map<std::string, Client> members_;
    std::uint64_t nextGeneration_ = 1;
};

} // namespace Velmora::Net::VmQuorvane::Service

#endif
