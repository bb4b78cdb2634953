#include "service/model/Partition.h"

#include <algorithm>

#include "service/model/Refusal.h"
#include "service/model/SharedClientsDocument.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Service {

namespace FailureCode = Wire::FailureCode;

namespace {

// Answers up to this size are kept with their member: a few IDs, and a bounded cost per client
// beside what a client holds anyway.
constexpr std::size_t keptAnswerBytes = 512;

} // namespace

Partition::Partition(std::string serverId, StoreBounds& bounds)
    : serverId_(std::move(serverId)), bounds_(bounds) {}

Partition::~Partition() {
    for (auto& member : members_) {
        dropQueue(member.second);
    }
}

Partition::Client* Partition::find(const std::string& clientId) {
    const auto found = members_.find(clientId);
    return found == members_.end() ? nullptr : &found->second;
}

bool Partition::idle(Moment now) {
    if (!order_.empty()) {
        return false;
    }
    sweepAnswers(now, true);
    return answers_.empty();
}

std::pair<std::size_t, std::size_t> Partition::queued() const {
    std::pair<std::size_t, std::size_t> totals{0, 0};
    for (const auto& member : members_) {
        totals.first += member.second.queue.size();
        totals.second += member.second.queuedBytes;
    }
    return totals;
}

std::optional<ClientState> Partition::state(const std::string& clientId) const {
    const auto found = members_.find(clientId);
    if (found == members_.end()) {
        return std::nullopt;
    }
    const Client& client = found->second;
    return ClientState{clientId, client.queue.size(), client.queuedBytes, client.lastUsed};
}

Partition::Client* Partition::used(const PartitionRequest& request, Moment now, Outcome& outcome,
                                   ChangeSink* sink) {
    Client* client = find(request.clientId);
    if (client == nullptr) {
        outcome.refuse(FailureCode::requestRefused,
                       Refusal::notRegistered(serverId_, request.clientId));
        return nullptr;
    }
    client->lastUsed = now.wall;
    if (sink != nullptr) {
        Change change(Change::Kind::used, request.clientId);
        change.lastUsed = now.wall;
        sink->changed(change);
    }
    return client;
}

// A look-up that finds nothing, the usual case, costs no comparison of times: an answer is
// checked for its age only when it matches.
bool Partition::answeredBefore(const PartitionRequest& request, Moment now,
                               Outcome& outcome) const {
    if (request.requestId == 0) {
        return false;
    }
    const auto entry = answers_.find(request.clientId);
    if (entry == answers_.end()) {
        return false;
    }
    const auto found =
        std::find_if(entry->second.begin(), entry->second.end(), [&](const Answer& answer) {
            return answer.id == request.requestId && answer.digest == request.requestDigest;
        });
    if (found == entry->second.end() ||
        now.steady - found->recorded >= bounds_.limits.recordedRequestAge) {
        return false;
    }
    outcome.code = 0;
    outcome.text = *found->text;
    return true;
}

void Partition::expireAnswers(std::deque<Answer>& answers, Moment now) const {
    while (!answers.empty() &&
           now.steady - answers.front().recorded >= bounds_.limits.recordedRequestAge) {
        answers.pop_front();
    }
}

void Partition::sweepAnswers(Moment now, bool force) {
    if (!force && now.steady - lastSweep_ < bounds_.limits.recordedRequestAge) {
        return;
    }
    lastSweep_ = now.steady;
    for (auto entry = answers_.begin(); entry != answers_.end();) {
        expireAnswers(entry->second, now);
        entry = entry->second.empty() ? answers_.erase(entry) : std::next(entry);
    }
}

void Partition::record(const PartitionRequest& request, Moment now, const Outcome& outcome,
                       ChangeSink* sink) {
    const std::size_t perClient = bounds_.limits.recordedRequests;
    if (request.requestId == 0 || outcome.code != 0 || perClient == 0) {
        return;
    }
    sweepAnswers(now, false);
    std::deque<Answer>& answers = answers_[request.clientId];
    expireAnswers(answers, now);
    std::shared_ptr<const std::string> text =
        !answers.empty() && *answers.back().text == outcome.text
            ? answers.back().text
            : std::make_shared<const std::string>(outcome.text);
    while (answers.size() >= perClient) {
        answers.pop_front();
    }
    answers.push_back(Answer{request.requestId, request.requestDigest, now.steady, text});
    if (sink != nullptr) {
        Change change(Change::Kind::recorded, request.clientId);
        change.requestId = request.requestId;
        change.digest = request.requestDigest;
        change.answer = *text;
        sink->changed(change);
    }
}

std::string Partition::sharedClients(Client& client, const std::string& clientId) {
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

void Partition::dropQueue(Client& client) {
    bounds_.budget.release(client.queue.size() * queueEntryOverhead);
    client.queue.clear();
    client.queuedBytes = 0;
    client.leases.clear();
}

void Partition::dropClient(const std::string& clientId, ChangeSink* sink) {
    const auto member = members_.find(clientId);
    Client& client = member->second;
    if (sink != nullptr) {
        Change change(Change::Kind::unregistered, clientId, client.generation);
        change.entries = client.queue.size();
        change.bytes = client.queuedBytes;
        sink->changed(change);
    }
    dropQueue(client);
    order_.erase(std::find(order_.begin(), order_.end(), clientId));
    ++membership_;
    bounds_.clients.fetch_sub(1);
    members_.erase(member);
}

void Partition::enqueue(Client& client, const EventRef& text, std::string_view clientId,
                        ChangeSink* sink) {
    client.queue.push_back(Client::Entry{text, 0});
    client.queuedBytes += text->bytes().size();
    if (sink != nullptr) {
        Change change(Change::Kind::queued, clientId, client.generation);
        change.bytes = text->bytes().size();
        change.text = text.get();
        sink->changed(change);
    }
}

// Order of checks: a repeat gets its recorded answer; then the store-wide client limit, for a
// client that is not registered yet. Registering again keeps the client and its queue.
void Partition::registerClient(const PartitionRequest& request, Moment now, Outcome& outcome,
                               ChangeSink* sink) {
    if (answeredBefore(request, now, outcome)) {
        return;
    }
    Client* client = find(request.clientId);
    if (client == nullptr) {
        const std::size_t limit = bounds_.limits.maxClients;
        std::size_t count = bounds_.clients.load(std::memory_order_relaxed);
        do {
            if (count >= limit) {
                outcome.refuse(FailureCode::overLimit,
                               Refusal::clientLimit(serverId_, request.clientId, limit));
                return;
            }
        } while (!bounds_.clients.compare_exchange_weak(count, count + 1));
        client = &members_[request.clientId];
        client->generation = nextGeneration_++;
        order_.push_back(request.clientId);
        ++membership_;
        if (sink != nullptr) {
            sink->changed(Change(Change::Kind::registered, request.clientId, client->generation));
        }
    }
    client->lastUsed = now.wall;
    if (sink != nullptr) {
        Change change(Change::Kind::used, request.clientId);
        change.lastUsed = now.wall;
        sink->changed(change);
    }
    outcome.text = sharedClients(*client, request.clientId);
    record(request, now, outcome, sink);
}

// Order of checks: the client's use is dated; a repeat gets its recorded answer, even once the
// client has left (the first one unregistered it); then the client must be registered.
void Partition::unregisterClient(const PartitionRequest& request, Moment now, Outcome& outcome,
                                 ChangeSink* sink) {
    const Client* client = used(request, now, outcome, sink);
    if (answeredBefore(request, now, outcome) || client == nullptr) {
        return;
    }
    dropClient(request.clientId, sink);
    outcome.text = writeSharedClientsDocument(order_, &request.clientId);
    record(request, now, outcome, sink);
}

void Partition::getSharedClients(const PartitionRequest& request, Moment now, Outcome& outcome,
                                 ChangeSink* sink) {
    if (Client* client = used(request, now, outcome, sink)) {
        outcome.text = sharedClients(*client, request.clientId);
    }
}

// Order of checks: the sender's use is dated; a repeat gets its recorded answer, even once the
// sender has left or a queue has filled; then the sender must be registered; then each
// recipient's queue, in registration order, must hold the body (the first that cannot names
// itself in the refusal); last the store-wide byte bound. A body for nobody, or an empty one,
// queues nothing and is answered.
void Partition::putEvents(const PartitionRequest& request, Moment now, Outcome& outcome,
                          ChangeSink* sink) {
    Client* sender = used(request, now, outcome, sink);
    if (answeredBefore(request, now, outcome) || sender == nullptr) {
        return;
    }
    const std::size_t size = request.body.size();
    const std::size_t limit = bounds_.limits.maxQueuedBytes;
    std::vector<std::pair<const std::string*, Client*>> recipients;
    recipients.reserve(order_.size());
    for (const std::string& id : order_) {
        if (id == request.clientId) {
            continue;
        }
        Client* client = find(id);
        if (client->queuedBytes + size > limit) {
            outcome.refuse(FailureCode::overLimit,
                           Refusal::fullQueue(serverId_, id, client->queuedBytes, size, limit));
            return;
        }
        recipients.emplace_back(&id, client);
    }
    if (size != 0 && !recipients.empty()) {
        // The text's bytes were charged as they arrived, or are charged now; the entries too.
        ByteBudget& budget = bounds_.budget;
        ByteCharge textCharge =
            request.arrived != nullptr ? request.arrived->split(size) : ByteCharge(budget);
        ByteCharge entryCharge(budget);
        if (!textCharge.grow(size + eventTextOverhead - textCharge.bytes()) ||
            !entryCharge.grow(recipients.size() * queueEntryOverhead)) {
            outcome.refuse(FailureCode::overLimit, Refusal::totalBound(size, budget.limit()));
            return;
        }
        const EventRef text =
            std::make_shared<const EventText>(request.body, std::move(textCharge));
        for (const auto& [id, client] : recipients) {
            enqueue(*client, text, *id, sink);
        }
        entryCharge.detach(); // the entries give it back as they leave
    }
    outcome.text = sharedClients(*sender, request.clientId);
    record(request, now, outcome, sink);
}

void Partition::getEvents(const PartitionRequest& request, Moment now, Outcome& outcome,
                          ChangeSink* sink) {
    Client* client = used(request, now, outcome, sink);
    if (client == nullptr) {
        return;
    }
    for (auto expired = client->leases.begin(); expired != client->leases.end();) {
        if (expired->deadline > now.steady) {
            ++expired;
            continue;
        }
        const std::uint32_t id = expired->id;
        expired = client->leases.erase(expired);
        endLease(*client, id, Change::Kind::expired, request.clientId, sink);
    }
    std::vector<EventRef>& texts = outcome.events;
    texts.reserve(client->queue.size());
    const std::uint32_t lease = client->nextLease;
    for (Client::Entry& entry : client->queue) {
        if (entry.lease == 0) {
            entry.lease = lease;
            texts.push_back(entry.text);
        }
    }
    if (texts.empty()) {
        return;
    }
    client->nextLease = client->nextLease == UINT32_MAX ? 1 : client->nextLease + 1;
    client->leases.push_back(
        Client::Lease{lease, now.steady + bounds_.limits.deliveryLease, texts.size()});
    outcome.generation = client->generation;
    outcome.lease = lease;
}

// Frees the entries of a lease that has left the client's list of leases.
void Partition::endLease(Client& client, std::uint32_t lease, Change::Kind kind,
                         std::string_view clientId, ChangeSink* sink) {
    for (Client::Entry& entry : client.queue) {
        if (entry.lease == lease) {
            entry.lease = 0;
        }
    }
    if (sink != nullptr) {
        Change change(kind, clientId, client.generation);
        change.lease = lease;
        sink->changed(change);
    }
}

Partition::Client* Partition::takeLease(const std::string& clientId, std::uint64_t generation,
                                        std::uint32_t lease, std::size_t& entries) {
    Client* client = find(clientId);
    if (client == nullptr || client->generation != generation) {
        return nullptr;
    }
    const auto held = std::find_if(client->leases.begin(), client->leases.end(),
                                   [&](const Client::Lease& l) { return l.id == lease; });
    if (held == client->leases.end()) {
        return nullptr;
    }
    entries = held->entries;
    client->leases.erase(held);
    return client;
}

void Partition::acknowledge(const std::string& clientId, std::uint64_t generation,
                            std::uint32_t lease, ChangeSink* sink) {
    std::size_t entries = 0;
    Client* client = takeLease(clientId, generation, lease, entries);
    if (client == nullptr) {
        return;
    }
    const std::size_t bytesBefore = client->queuedBytes;
    std::size_t left = entries;
    bounds_.budget.release(left * queueEntryOverhead);
    // Usually the lease holds the front of the queue; else its entries are picked out.
    while (left != 0 && client->queue.front().lease == lease) {
        client->queuedBytes -= client->queue.front().text->bytes().size();
        client->queue.pop_front();
        --left;
    }
    if (left != 0) {
        const auto end = std::remove_if(client->queue.begin(), client->queue.end(),
                                        [&](const Client::Entry& entry) {
                                            if (entry.lease != lease) {
                                                return false;
                                            }
                                            client->queuedBytes -= entry.text->bytes().size();
                                            return true;
                                        });
        client->queue.erase(end, client->queue.end());
    }
    if (sink != nullptr) {
        Change change(Change::Kind::acknowledged, clientId, generation);
        change.lease = lease;
        change.entries = entries;
        change.bytes = bytesBefore - client->queuedBytes;
        sink->changed(change);
    }
}

void Partition::release(const std::string& clientId, std::uint64_t generation, std::uint32_t lease,
                        ChangeSink* sink) {
    std::size_t entries = 0;
    Client* client = takeLease(clientId, generation, lease, entries);
    if (client == nullptr) {
        return;
    }
    endLease(*client, lease, Change::Kind::released, clientId, sink);
}

std::optional<ClientState> Partition::remove(const std::string& clientId, ChangeSink* sink) {
    std::optional<ClientState> before = state(clientId);
    if (before) {
        dropClient(clientId, sink);
    }
    return before;
}

std::optional<ClientState> Partition::purge(const std::string& clientId, ChangeSink* sink) {
    std::optional<ClientState> before = state(clientId);
    if (before) {
        Client& client = *find(clientId);
        if (sink != nullptr) {
            Change change(Change::Kind::purged, clientId, client.generation);
            change.entries = client.queue.size();
            change.bytes = client.queuedBytes;
            sink->changed(change);
        }
        dropQueue(client);
    }
    return before;
}

std::vector<ClientState> Partition::expireUnused(std::chrono::milliseconds unused, std::int64_t now,
                                                 ChangeSink* sink) {
    std::vector<ClientState> stale;
    for (const std::string& clientId : order_) {
        const Client& client = members_.at(clientId);
        if (now - client.lastUsed > unused.count()) {
            stale.push_back(
                ClientState{clientId, client.queue.size(), client.queuedBytes, client.lastUsed});
        }
    }
    for (const ClientState& client : stale) {
        dropClient(client.clientId, sink);
    }
    return stale;
}

} // namespace Velmora::Net::VmQuorvane::Service
