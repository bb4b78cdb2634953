/*
 * Keeps the members of one server ID, each with a queue of shared event texts, and moves queue
 * entries between free, leased and gone. Entries join by enqueue, are marked by lease, and then
 * leave by acknowledge or become free by release. The fixed cost of an entry goes back to the
 * budget when it leaves, while a text returns its own bytes when its last reference goes. The map
 * and the order list hold the same IDs and change together.
 */
#include "service/ClientGroup.h"

#include <algorithm>

#include "service/SharedClientsDocument.h"

namespace Velmora::Net::VmQuorvane::Service {

ClientGroup::ClientGroup(std::string serverId, ByteBudget& budget)
    : serverId_(std::move(serverId)), budget_(budget) {}

// Dropping the queues alone would leave the entries' overhead charged, since only purge and
// acknowledge give it back.
ClientGroup::~ClientGroup() {
    for (auto& member : members_) {
        purge(member.second);
    }
}

ClientGroup::Client* ClientGroup::find(const std::string& clientId) {
    const auto found = members_.find(clientId);
    return found == members_.end() ? nullptr : &found->second;
}

std::pair<std::size_t, std::size_t> ClientGroup::queued() const {
    std::pair<std::size_t, std::size_t> totals{0, 0};
    for (const auto& member : members_) {
        totals.first += member.second.queue.size();
        totals.second += member.second.queuedBytes;
    }
    return totals;
}

namespace {

// Answers up to this size are kept with their member: a few IDs, and a bounded cost per client
// beside what a client holds anyway.
constexpr std::size_t keptAnswerBytes = 512;

} // namespace

// The membership number starts at 1 and only grows, so 0 never matches. When an answer is too long
// to keep, an older kept one stays behind under its old number and is not used again.
std::string ClientGroup::sharedClients(Client& client, const std::string& clientId) {
    if (client.sharedClientsOf == membership_) {
        return client.sharedClients;
    }
    std::string answer = writeSharedClientsDocument(order_, &clientId);
    if (answer.size() <= keptAnswerBytes) {
        client.sharedClients = answer;
        client.sharedClientsOf = membership_;
    }
    return answer;
}

// The generation tells this registration from an earlier one under the same ID.
bool ClientGroup::add(const std::string& clientId) {
    const auto [member, added] = members_.try_emplace(clientId);
    if (added) {
        member->second.generation = nextGeneration_++;
        order_.push_back(clientId);
        ++membership_;
    }
    return added;
}

void ClientGroup::remove(const std::string& clientId) {
    const auto member = members_.find(clientId);
    if (member == members_.end()) {
        return;
    }
    purge(member->second);
    members_.erase(member);
    order_.erase(std::find(order_.begin(), order_.end(), clientId));
    ++membership_;
    retired_ = order_.empty();
}

// Three entries give back 3 * 32 = 96 bytes. Ending the leases makes a late acknowledge a no-op,
// so nothing is released twice; nextLease runs on, so new leases do not reuse the numbers just
// ended.
void ClientGroup::purge(Client& client) {
    budget_.release(client.queue.size() * queueEntryOverhead);
    client.queue.clear();
    client.queuedBytes = 0;
    client.leases.clear();
}

void ClientGroup::enqueue(Client& client, const EventRef& text) {
    client.queue.push_back(Client::Entry{text, 0});
    client.queuedBytes += text->bytes().size();
}

std::vector<EventRef> ClientGroup::lease(Client& client, Clock::time_point now,
                                         Clock::duration length, std::uint32_t& leaseId) {
    for (auto expired = client.leases.begin(); expired != client.leases.end();) {
        if (expired->deadline > now) {
            ++expired;
            continue;
        }
        const std::uint32_t id = expired->id;
        // Erased before release() is called: release() would otherwise erase the lease itself and
        // invalidate this iterator.
        expired = client.leases.erase(expired);
        release(client, id);
    }
    std::vector<EventRef> texts;
    texts.reserve(client.queue.size());
    leaseId = client.nextLease;
    for (Client::Entry& entry : client.queue) {
        if (entry.lease == 0) {
            entry.lease = leaseId;
            texts.push_back(entry.text);
        }
    }
    if (texts.empty()) {
        leaseId = 0;
        return texts;
    }
    // The number wraps to 1, not 0, because 0 marks a free entry.
    client.nextLease = client.nextLease == UINT32_MAX ? 1 : client.nextLease + 1;
    client.leases.push_back(Client::Lease{leaseId, now + length, texts.size()});
    return texts;
}

void ClientGroup::acknowledge(Client& client, std::uint32_t leaseId) {
    const auto lease = std::find_if(client.leases.begin(), client.leases.end(),
                                    [&](const Client::Lease& l) { return l.id == leaseId; });
    if (lease == client.leases.end()) {
        return;
    }
    // With queue entries leased as 5, 5, 7, 5, acknowledging 5 starts with left = 3: the loop pops
    // two, stops at 7 with left = 1, and the pass below removes the last. The entry of lease 7
    // stays.
    std::size_t left = lease->entries;
    client.leases.erase(lease);
    budget_.release(left * queueEntryOverhead);
    // Usually the lease holds the front of the queue; else its entries are picked out.
    while (left != 0 && client.queue.front().lease == leaseId) {
        client.queuedBytes -= client.queue.front().text->bytes().size();
        client.queue.pop_front();
        --left;
    }
    if (left != 0) {
        const auto end = std::remove_if(client.queue.begin(), client.queue.end(),
                                        [&](const Client::Entry& entry) {
                                            if (entry.lease != leaseId) {
                                                return false;
                                            }
                                            client.queuedBytes -= entry.text->bytes().size();
                                            return true;
                                        });
        client.queue.erase(end, client.queue.end());
    }
}

// Entries keep their place in the queue and their charge, so the next fetch gets them in the old
// order. The lease may be gone already, as when an expired one is freed.
void ClientGroup::release(Client& client, std::uint32_t leaseId) {
    const auto lease = std::find_if(client.leases.begin(), client.leases.end(),
                                    [&](const Client::Lease& l) { return l.id == leaseId; });
    if (lease != client.leases.end()) {
        client.leases.erase(lease);
    }
    for (Client::Entry& entry : client.queue) {
        if (entry.lease == leaseId) {
            entry.lease = 0;
        }
    }
}

} // namespace Velmora::Net::VmQuorvane::Service
