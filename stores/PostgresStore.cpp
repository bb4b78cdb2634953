#include "stores/PostgresStore.h"

#include <stdexcept>

#include "service/Refusal.h"
#include "service/SharedClientsDocument.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {

namespace FailureCode = Wire::FailureCode;
namespace Refusal = Service::Refusal;

namespace {

// Identities and event texts are bytea: the service takes any bytes in them, the database
// encoding does not. The queued bytes in total are kept in shards, by server ID, so that puts of
// different server IDs do not all wait for one row.
const char* const schema = R"(
CREATE TABLE quorvane_meta(key text PRIMARY KEY, value bigint NOT NULL);
INSERT INTO quorvane_meta VALUES ('schema_version', 1), ('clients', 0);
CREATE FUNCTION quorvane_now() RETURNS bigint LANGUAGE sql VOLATILE
    AS $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint $$;
CREATE TABLE quorvane_groups(server_id bytea PRIMARY KEY);
CREATE TABLE quorvane_clients(id bigserial PRIMARY KEY, server_id bytea NOT NULL,
                              client_id bytea NOT NULL, queued_bytes bigint NOT NULL DEFAULT 0,
                              last_used bigint NOT NULL, UNIQUE(server_id, client_id));
CREATE INDEX quorvane_clients_server ON quorvane_clients(server_id, id);
CREATE TABLE quorvane_texts(id bigserial PRIMARY KEY, bytes bytea NOT NULL);
CREATE TABLE quorvane_queue(seq bigserial PRIMARY KEY, client bigint NOT NULL,
                            text bigint NOT NULL, bytes bigint NOT NULL,
                            lease bigint NOT NULL DEFAULT 0, deadline bigint NOT NULL DEFAULT 0);
CREATE INDEX quorvane_queue_client ON quorvane_queue(client, seq);
CREATE INDEX quorvane_queue_text ON quorvane_queue(text);
CREATE TABLE quorvane_totals(shard integer PRIMARY KEY, bytes bigint NOT NULL);
INSERT INTO quorvane_totals SELECT generate_series(0, 63), 0;
CREATE SEQUENCE quorvane_leases;
)";

// What each schema version adds to the one before it, from version 2 on: a new store runs them
// all after the schema, an upgrade those its version lacks.
const char* const upgrades[] = {
    // 2: the answers of recent requests with an ID, per client, for their repeats.
    R"(
CREATE TABLE quorvane_requests(seq bigserial PRIMARY KEY, server_id bytea NOT NULL,
                               client_id bytea NOT NULL, request_id bigint NOT NULL,
                               digest bigint NOT NULL, recorded bigint NOT NULL,
                               answer bytea NOT NULL);
CREATE INDEX quorvane_requests_client ON quorvane_requests(server_id, client_id, seq);
CREATE INDEX quorvane_requests_age ON quorvane_requests(recorded);
)",
};

// Answers older than the window that one record clears, of whatever client (those of clients
// that went away): more than a request records, so that they never pile up.
constexpr int expiredPerRecord = 64;

constexpr int shardCount = 64;
constexpr int attempts = 3; // of a transaction that met a deadlock or a serialization conflict

// The shard of a server ID's queued bytes: FNV-1a, the same in every instance and version.
std::int64_t shardOf(const std::string& serverId) {
    std::uint32_t hash = 2166136261u;
    for (const char byte : serverId) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 16777619u;
    }
    return hash % shardCount;
}

std::string arrayOf(const std::vector<std::int64_t>& values) {
    std::string text = "{";
    for (const std::int64_t value : values) {
        text += (text.size() > 1 ? "," : "") + std::to_string(value);
    }
    return text + "}";
}

// Locks the row of a server ID: the requests of one server ID are applied one at a time, from
// whatever instance. False when the server ID has no client.
bool lockGroup(PostgresConnection& db, const std::string& serverId) {
    return !db.run("lock_group", "SELECT 1 FROM quorvane_groups WHERE server_id = $1 FOR UPDATE",
                   PostgresParams().bytes(serverId))
                .empty();
}

// Drops queue entries of a client (those of one lease, or all), the texts no entry refers to
// any more, and their bytes from the totals.
void dropEntries(PostgresConnection& db, std::int64_t client, std::int64_t shard,
                 const std::int64_t* lease) {
    PostgresParams params;
    params.integer(client);
    if (lease != nullptr) {
        params.integer(*lease);
    }
    const PostgresRows texts =
        lease != nullptr
            ? db.run("drop_lease",
                     "WITH gone AS (DELETE FROM quorvane_queue WHERE client = $1 AND lease = $2 "
                     "RETURNING text, bytes), counted AS (UPDATE quorvane_clients SET "
                     "queued_bytes = queued_bytes - (SELECT coalesce(sum(bytes), 0) FROM gone) "
                     "WHERE id = $1) SELECT DISTINCT text FROM gone",
                     params)
            : db.run("drop_queue",
                     "WITH gone AS (DELETE FROM quorvane_queue WHERE client = $1 RETURNING text) "
                     "SELECT DISTINCT text FROM gone",
                     params);
    if (texts.empty()) {
        return;
    }
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(texts.size()));
    for (int row = 0; row < texts.size(); ++row) {
        ids.push_back(texts.integer(row, 0));
    }
    db.run("drop_texts",
           "WITH gone AS (DELETE FROM quorvane_texts t WHERE t.id = ANY($1::bigint[]) AND NOT "
           "EXISTS (SELECT 1 FROM quorvane_queue q WHERE q.text = t.id) RETURNING "
           "octet_length(t.bytes) AS n) UPDATE quorvane_totals SET bytes = bytes - (SELECT "
           "coalesce(sum(n), 0) FROM gone) WHERE shard = $2",
           PostgresParams().text(arrayOf(ids)).integer(shard));
}

// Removes a client's row with its queue; the caller counts it off and drops an emptied group.
void removeRow(PostgresConnection& db, std::int64_t id, const std::string& serverId) {
    dropEntries(db, id, shardOf(serverId), nullptr);
    db.run("delete_client", "DELETE FROM quorvane_clients WHERE id = $1",
           PostgresParams().integer(id));
}

void countDown(PostgresConnection& db, std::int64_t clients) {
    db.run("count_down", "UPDATE quorvane_meta SET value = value - $1 WHERE key = 'clients'",
           PostgresParams().integer(clients));
}

// A client's row ID and the columns of its record, for the statements that name the clients
// to read after it.
const std::string clientRecords =
    "SELECT c.id, c.server_id, c.client_id, (SELECT count(*) FROM quorvane_queue q WHERE "
    "q.client = c.id), c.queued_bytes, c.last_used, quorvane_now() - c.last_used FROM "
    "quorvane_clients c ";

Service::ClientRecord readRecord(const PostgresRows& rows, int row) {
    return Service::ClientRecord{rows.bytes(row, 1),
                                 rows.bytes(row, 2),
                                 static_cast<std::size_t>(rows.integer(row, 3)),
                                 static_cast<std::size_t>(rows.integer(row, 4)),
                                 rows.integer(row, 5),
                                 rows.integer(row, 6)};
}

// The record and row ID of a client of a locked server ID; the ID is 0 when it is not registered.
std::pair<Service::ClientRecord, std::int64_t>
findRecord(PostgresConnection& db, const std::string& serverId, const std::string& clientId) {
    const PostgresRows found = db.run(
        "find_record", (clientRecords + "WHERE c.server_id = $1 AND c.client_id = $2").c_str(),
        PostgresParams().bytes(serverId).bytes(clientId));
    if (found.empty()) {
        return {Service::ClientRecord{}, 0};
    }
    return {readRecord(found, 0), found.integer(0, 0)};
}

// The row ID of a registered client, its last use set to now; 0 when it is not registered.
std::int64_t touchClient(PostgresConnection& db, const Service::StoreRequest& request) {
    const PostgresRows found =
        db.run("touch_client",
               "UPDATE quorvane_clients SET last_used = quorvane_now() WHERE server_id = $1 AND "
               "client_id = $2 RETURNING id",
               PostgresParams().bytes(request.serverId).bytes(request.clientId));
    return found.empty() ? 0 : found.integer(0, 0);
}

// The recorded answer of a repeated request, into the reply; false when there is none. Looked
// up under the lock of the server ID's row, which the request that recorded it held until its
// commit.
bool answeredBefore(PostgresConnection& db, const Service::StoreRequest& request,
                    const Service::Limits& limits, Service::ServedRequest& reply) {
    if (request.requestId == 0) {
        return false;
    }
    const PostgresRows found =
        db.run("find_answer",
               "SELECT answer FROM quorvane_requests WHERE server_id = $1 AND client_id = $2 AND "
               "request_id = $3 AND digest = $4 AND recorded > quorvane_now() - $5",
               PostgresParams()
                   .bytes(request.serverId)
                   .bytes(request.clientId)
                   .integer(request.requestId)
                   .integer(static_cast<std::int64_t>(request.requestDigest))
                   .integer(limits.recordedRequestAge.count()));
    if (found.empty()) {
        return false;
    }
    reply.text = found.bytes(0, 0);
    return true;
}

// The answer of an applied request with an ID: the client keeps its latest recordedRequests
// within the window, and a few expired answers of any client go (skipping those another
// transaction holds, so that instances never wait for one another here).
void recordAnswer(PostgresConnection& db, const Service::StoreRequest& request,
                  const Service::Limits& limits, const Service::ServedRequest& reply) {
    if (request.requestId == 0 || limits.recordedRequests == 0) {
        return;
    }
    const std::int64_t age = limits.recordedRequestAge.count();
    db.run("trim_answers",
           "DELETE FROM quorvane_requests WHERE server_id = $1 AND client_id = $2 AND (recorded "
           "<= quorvane_now() - $3 OR seq <= (SELECT seq FROM quorvane_requests WHERE server_id "
           "= $1 AND client_id = $2 ORDER BY seq DESC LIMIT 1 OFFSET $4))",
           PostgresParams()
               .bytes(request.serverId)
               .bytes(request.clientId)
               .integer(age)
               .integer(static_cast<std::int64_t>(limits.recordedRequests) - 1));
    db.run("expire_answers",
           "DELETE FROM quorvane_requests WHERE seq IN (SELECT seq FROM quorvane_requests WHERE "
           "recorded <= quorvane_now() - $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
           PostgresParams().integer(age).integer(expiredPerRecord));
    db.run("record_answer",
           "INSERT INTO quorvane_requests(server_id, client_id, request_id, digest, recorded, "
           "answer) VALUES ($1, $2, $3, $4, quorvane_now(), $5)",
           PostgresParams()
               .bytes(request.serverId)
               .bytes(request.clientId)
               .integer(request.requestId)
               .integer(static_cast<std::int64_t>(request.requestDigest))
               .bytes(reply.text));
}

// Removes the row of a server ID that has no client.
void dropEmptyGroup(PostgresConnection& db, const std::string& serverId) {
    db.run("drop_group",
           "DELETE FROM quorvane_groups WHERE server_id = $1 AND NOT EXISTS (SELECT 1 FROM "
           "quorvane_clients WHERE server_id = $1)",
           PostgresParams().bytes(serverId));
}

std::int64_t findClient(PostgresConnection& db, const Service::StoreRequest& request,
                        Service::ServedRequest& reply) {
    const std::int64_t id = touchClient(db, request);
    if (id == 0) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
    }
    return id;
}

} // namespace

PostgresStore::PostgresStore(const std::string& conninfo, const StoreOptions& options,
                             const Service::Limits& limits, Service::ByteBudget& budget)
    : name_(describePostgresStore(conninfo)), limits_(limits), budget_(budget),
      pool_(conninfo, name_, options.connections,
            options.sync == StoreOptions::Sync::full ? "" : "SET synchronous_commit = off") {
    const PostgresPool::Borrowed connection = pool_.take();
    openSchema(*connection, options);
}

// Instances that start at once on an empty database: the first creates the schema, under a
// lock that the others wait for. An upgrade runs in the same transaction: instances that start
// at once with --upgrade-store upgrade once, and one that fails leaves the store as it was.
void PostgresStore::openSchema(PostgresConnection& db, const StoreOptions& options) {
    db.execute("BEGIN");
    db.execute("SELECT pg_advisory_xact_lock(7362110537)");
    const PostgresRows exists =
        db.run("meta_exists", "SELECT 1 WHERE to_regclass('quorvane_meta') IS NOT NULL");
    if (exists.empty()) {
        db.execute(schema);
    }
    std::int64_t version =
        db.run("schema_version", "SELECT value FROM quorvane_meta WHERE key = 'schema_version'")
            .integer(0, 0);
    if (exists.empty() || (version >= 1 && version < schemaVersion && options.upgrade)) {
        for (; version < schemaVersion; ++version) {
            db.execute(upgrades[version - 1]);
        }
        db.run("set_version", "UPDATE quorvane_meta SET value = $1 WHERE key = 'schema_version'",
               PostgresParams().integer(schemaVersion));
    }
    db.execute("COMMIT");
    if (version > schemaVersion) {
        throw std::runtime_error(name_ + " was written by a newer quorvane-service (schema " +
                                 "version " + std::to_string(version) +
                                 "; this one knows versions up to " +
                                 std::to_string(schemaVersion) + "): run that version or newer");
    }
    if (version < schemaVersion) {
        throw std::runtime_error(name_ + " has schema version " + std::to_string(version) +
                                 "; this quorvane-service writes " + std::to_string(schemaVersion) +
                                 ": start one instance with --upgrade-store to upgrade the store");
    }
}

void PostgresStore::transaction(const Service::ServedRequest* reply,
                                const std::function<void(PostgresConnection&)>& work) {
    for (int attempt = 1;; ++attempt) {
        const PostgresPool::Borrowed connection = pool_.take();
        bool begun = false;
        try {
            connection->execute("BEGIN");
            begun = true;
            work(*connection);
            connection->execute(reply != nullptr && reply->code != 0 ? "ROLLBACK" : "COMMIT");
            return;
        } catch (const PostgresError& failure) {
            // A pooled connection that the server ended while it was idle (a restart of the
            // database) fails at BEGIN, before anything of the request was sent: safe to run
            // again on a new connection.
            const bool lostIdle = !begun && connection->broken();
            try {
                if (!connection->broken()) {
                    connection->execute("ROLLBACK");
                }
            } catch (const PostgresError&) {
                // Lost in between, and the transaction with it.
            }
            if (!(failure.retryable() || lostIdle) || attempt == attempts) {
                throw;
            }
        }
    }
}

std::string PostgresStore::document(PostgresConnection& db, const std::string& serverId,
                                    const std::string& clientId) {
    const PostgresRows members = db.run(
        "member_ids", "SELECT client_id FROM quorvane_clients WHERE server_id = $1 ORDER BY id",
        PostgresParams().bytes(serverId));
    std::vector<std::string> order;
    order.reserve(static_cast<std::size_t>(members.size()));
    for (int row = 0; row < members.size(); ++row) {
        order.push_back(members.bytes(row, 0));
    }
    return Service::writeSharedClientsDocument(order, &clientId);
}

// The row of the server ID is created when missing; one that an unregistration removes while
// this waits for its lock is created again.
void PostgresStore::registerClient(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    transaction(&reply, [&](PostgresConnection& db) {
        do {
            db.run("add_group", "INSERT INTO quorvane_groups VALUES ($1) ON CONFLICT DO NOTHING",
                   PostgresParams().bytes(request.serverId));
        } while (!lockGroup(db, request.serverId));
        if (answeredBefore(db, request, limits_, reply)) {
            dropEmptyGroup(db, request.serverId);
            return;
        }
        if (touchClient(db, request) == 0) {
            if (db.run("count_up",
                       "UPDATE quorvane_meta SET value = value + 1 WHERE key = 'clients' AND "
                       "value < $1 RETURNING value",
                       PostgresParams().integer(static_cast<std::int64_t>(limits_.maxClients)))
                    .empty()) {
                reply.fail(
                    FailureCode::overLimit,
                    Refusal::clientLimit(request.serverId, request.clientId, limits_.maxClients));
                return;
            }
            db.run("insert_client",
                   "INSERT INTO quorvane_clients(server_id, client_id, last_used) VALUES ($1, $2, "
                   "quorvane_now())",
                   PostgresParams().bytes(request.serverId).bytes(request.clientId));
        }
        reply.text = document(db, request.serverId, request.clientId);
        recordAnswer(db, request, limits_, reply);
    });
}

void PostgresStore::unregisterClient(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    transaction(&reply, [&](PostgresConnection& db) {
        lockGroup(db, request.serverId);
        if (answeredBefore(db, request, limits_, reply)) {
            return;
        }
        const std::int64_t id = findClient(db, request, reply);
        if (id == 0) {
            return;
        }
        removeRow(db, id, request.serverId);
        countDown(db, 1);
        reply.text = document(db, request.serverId, request.clientId);
        recordAnswer(db, request, limits_, reply);
        dropEmptyGroup(db, request.serverId);
    });
}

void PostgresStore::getSharedClients(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    transaction(&reply, [&](PostgresConnection& db) {
        lockGroup(db, request.serverId);
        if (findClient(db, request, reply) != 0) {
            reply.text = document(db, request.serverId, request.clientId);
        }
    });
}

void PostgresStore::putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    transaction(&reply, [&](PostgresConnection& db) {
        lockGroup(db, request.serverId);
        if (answeredBefore(db, request, limits_, reply) || findClient(db, request, reply) == 0) {
            return;
        }
        const std::size_t size = request.body.size();
        const PostgresRows members =
            db.run("members",
                   "SELECT id, client_id, queued_bytes FROM quorvane_clients WHERE server_id = $1 "
                   "ORDER BY id",
                   PostgresParams().bytes(request.serverId));
        std::vector<std::int64_t> recipients;
        std::vector<std::string> order;
        for (int row = 0; row < members.size(); ++row) {
            order.push_back(members.bytes(row, 1));
            if (order.back() == request.clientId) {
                continue;
            }
            const auto queued = static_cast<std::size_t>(members.integer(row, 2));
            if (queued + size > limits_.maxQueuedBytes) {
                reply.fail(FailureCode::overLimit,
                           Refusal::fullQueue(request.serverId, order.back(), queued, size,
                                              limits_.maxQueuedBytes));
                return;
            }
            recipients.push_back(members.integer(row, 0));
        }
        if (size != 0 && !recipients.empty()) {
            const auto held = static_cast<std::size_t>(
                db.run("total", "SELECT coalesce(sum(bytes), 0)::bigint FROM quorvane_totals")
                    .integer(0, 0));
            if (size > limits_.maxTotalQueuedBytes || held > limits_.maxTotalQueuedBytes - size) {
                reply.fail(FailureCode::overLimit,
                           Refusal::totalBound(size, limits_.maxTotalQueuedBytes));
                return;
            }
            const std::int64_t text =
                db.run("insert_text", "INSERT INTO quorvane_texts(bytes) VALUES ($1) RETURNING id",
                       PostgresParams().bytes(request.body))
                    .integer(0, 0);
            const std::string ids = arrayOf(recipients);
            const auto bytes = static_cast<std::int64_t>(size);
            db.run("enqueue",
                   "INSERT INTO quorvane_queue(client, text, bytes) SELECT unnest($1::bigint[]), "
                   "$2, $3",
                   PostgresParams().text(ids).integer(text).integer(bytes));
            db.run("count_queued",
                   "UPDATE quorvane_clients SET queued_bytes = queued_bytes + $2 WHERE id = "
                   "ANY($1::bigint[])",
                   PostgresParams().text(ids).integer(bytes));
            db.run("add_total", "UPDATE quorvane_totals SET bytes = bytes + $2 WHERE shard = $1",
                   PostgresParams().integer(shardOf(request.serverId)).integer(bytes));
        }
        reply.text = Service::writeSharedClientsDocument(order, &request.clientId);
        recordAnswer(db, request, limits_, reply);
    });
}

void PostgresStore::getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    transaction(&reply, [&](PostgresConnection& db) {
        lockGroup(db, request.serverId);
        const std::int64_t id = findClient(db, request, reply);
        if (id == 0) {
            return;
        }
        db.run("expire",
               "UPDATE quorvane_queue SET lease = 0 WHERE client = $1 AND lease <> 0 AND "
               "deadline <= quorvane_now()",
               PostgresParams().integer(id));
        const PostgresRows free =
            db.run("select_free",
                   "SELECT t.bytes FROM quorvane_queue q JOIN quorvane_texts t ON t.id = q.text "
                   "WHERE q.client = $1 AND q.lease = 0 ORDER BY q.seq",
                   PostgresParams().integer(id));
        if (free.empty()) {
            return;
        }
        const std::int64_t lease =
            db.run("next_lease", "SELECT nextval('quorvane_leases')").integer(0, 0);
        db.run("lease_free",
               "UPDATE quorvane_queue SET lease = $2, deadline = quorvane_now() + $3 WHERE "
               "client = $1 AND lease = 0",
               PostgresParams().integer(id).integer(lease).integer(limits_.deliveryLease.count()));
        std::vector<Service::EventRef> events;
        events.reserve(static_cast<std::size_t>(free.size()));
        for (int row = 0; row < free.size(); ++row) {
            events.push_back(std::make_shared<const Service::EventText>(
                free.bytes(row, 0), Service::ByteCharge(budget_)));
        }
        reply.events = std::move(events);
        reply.delivery =
            Service::Delivery{nullptr, request.serverId, request.clientId,
                              static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(lease)};
    });
}

// An acknowledgement or a release that fails (the database out of reach) changes nothing: the
// events stay leased until the lease's deadline and are then delivered again.
void PostgresStore::acknowledge(const Service::Delivery& delivery) {
    try {
        transaction(nullptr, [&](PostgresConnection& db) {
            if (lockGroup(db, delivery.serverId)) {
                const auto lease = static_cast<std::int64_t>(delivery.lease);
                dropEntries(db, static_cast<std::int64_t>(delivery.generation),
                            shardOf(delivery.serverId), &lease);
            }
        });
    } catch (const PostgresError&) {
        // Left to the lease's deadline.
    }
}

void PostgresStore::release(const Service::Delivery& delivery) {
    try {
        transaction(nullptr, [&](PostgresConnection& db) {
            if (lockGroup(db, delivery.serverId)) {
                db.run("release",
                       "UPDATE quorvane_queue SET lease = 0 WHERE client = $1 AND "
                       "lease = $2",
                       PostgresParams()
                           .integer(static_cast<std::int64_t>(delivery.generation))
                           .integer(static_cast<std::int64_t>(delivery.lease)));
            }
        });
    } catch (const PostgresError&) {
        // Left to the lease's deadline.
    }
}

// Counted in one read-only transaction, so that the figures belong to one moment of the store
// (all instances together).
Service::Census PostgresStore::census() {
    Service::Census census;
    transaction(nullptr, [&](PostgresConnection& db) {
        const PostgresRows clients = db.run(
            "census_clients", "SELECT count(DISTINCT server_id), count(*) FROM quorvane_clients");
        census.serverIds = static_cast<std::size_t>(clients.integer(0, 0));
        census.clients = static_cast<std::size_t>(clients.integer(0, 1));
        const PostgresRows queued = db.run(
            "census_queue", "SELECT count(*), coalesce(sum(bytes), 0)::bigint FROM quorvane_queue");
        census.queuedEvents = static_cast<std::size_t>(queued.integer(0, 0));
        census.queuedEventBytes = static_cast<std::size_t>(queued.integer(0, 1));
    });
    return census;
}

// One read-only transaction: the list is of one moment of the store.
std::vector<Service::ClientRecord> PostgresStore::listClients(const std::string* serverId) {
    std::vector<Service::ClientRecord> records;
    transaction(nullptr, [&](PostgresConnection& db) {
        const PostgresRows rows =
            serverId != nullptr
                ? db.run("list_server",
                         (clientRecords + "WHERE c.server_id = $1 ORDER BY c.id").c_str(),
                         PostgresParams().bytes(*serverId))
                : db.run("list_all", (clientRecords + "ORDER BY c.server_id, c.id").c_str());
        records.clear();
        for (int row = 0; row < rows.size(); ++row) {
            records.push_back(readRecord(rows, row));
        }
    });
    return records;
}

std::optional<Service::ClientRecord> PostgresStore::removeClient(const std::string& serverId,
                                                                 const std::string& clientId) {
    std::optional<Service::ClientRecord> removed;
    transaction(nullptr, [&](PostgresConnection& db) {
        removed.reset();
        lockGroup(db, serverId);
        auto [record, id] = findRecord(db, serverId, clientId);
        if (id == 0) {
            return;
        }
        removeRow(db, id, serverId);
        countDown(db, 1);
        dropEmptyGroup(db, serverId);
        removed = std::move(record);
    });
    return removed;
}

std::optional<Service::ClientRecord> PostgresStore::purgeQueue(const std::string& serverId,
                                                               const std::string& clientId) {
    std::optional<Service::ClientRecord> purged;
    transaction(nullptr, [&](PostgresConnection& db) {
        purged.reset();
        lockGroup(db, serverId);
        auto [record, id] = findRecord(db, serverId, clientId);
        if (id == 0) {
            return;
        }
        dropEntries(db, id, shardOf(serverId), nullptr);
        db.run("purge_counted", "UPDATE quorvane_clients SET queued_bytes = 0 WHERE id = $1",
               PostgresParams().integer(id));
        purged = std::move(record);
    });
    return purged;
}

std::vector<Service::ClientRecord> PostgresStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<Service::ClientRecord> expired;
    const std::int64_t limit = unused.count();
    transaction(nullptr, [&](PostgresConnection& db) {
        expired.clear();
        const PostgresRows groups =
            db.run("stale_groups",
                   "SELECT DISTINCT server_id FROM quorvane_clients WHERE last_used < "
                   "quorvane_now() - $1 ORDER BY server_id",
                   PostgresParams().integer(limit));
        std::vector<std::string> serverIds;
        for (int row = 0; row < groups.size(); ++row) {
            serverIds.push_back(groups.bytes(row, 0));
            lockGroup(db, serverIds.back());
        }
        for (const std::string& serverId : serverIds) {
            const PostgresRows stale =
                db.run("stale_clients",
                       (clientRecords + "WHERE c.server_id = $1 AND c.last_used < "
                                        "quorvane_now() - $2 ORDER BY c.id")
                           .c_str(),
                       PostgresParams().bytes(serverId).integer(limit));
            for (int row = 0; row < stale.size(); ++row) {
                expired.push_back(readRecord(stale, row));
                removeRow(db, stale.integer(row, 0), serverId);
            }
            dropEmptyGroup(db, serverId);
        }
        if (!expired.empty()) {
            countDown(db, static_cast<std::int64_t>(expired.size()));
        }
    });
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Stores
