#include "stores/PostgresStore.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service/model/Refusal.h"
#include "service/model/SharedClientsDocument.h"
#include "stores/PostgresRefusal.h"
#include "stores/PostgresSql.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {

namespace FailureCode = Wire::FailureCode;
namespace Refusal = Service::Refusal;

static_assert(PostgresSql::upgrades.size() == PostgresStore::schemaVersion - 1,
              "an upgrade for each schema version after the first");

namespace {

// Must match the rows that the schema puts in quorvane_totals, shards 0 to 63. An update for a
// shard without a row would match nothing and raise no error, and its bytes would be missing from
// the total that puts are checked against.
constexpr int shardCount = 64;
constexpr int attempts = 3; // of a transaction that met a deadlock or a serialization conflict
constexpr std::size_t batchLimit = 256; // requests in one transaction of a writer

// FNV-1a of a server ID, the same in every instance and version: it picks the shard of the
// server ID's queued bytes and, in an instance, its writer.
std::uint32_t hashOf(const std::string& serverId) {
    std::uint32_t hash = 2166136261u;
    // Bytes go in as unsigned char because plain char is signed on some platforms: a byte of 0x80
    // or more would then be widened with its sign and give another hash there. The multiplication
    // wraps modulo 2^32, which unsigned arithmetic defines.
    for (const char byte : serverId) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 16777619u;
    }
    return hash;
}

// The result lies in 0 to 63 and is passed to the functions that change the totals, so that the
// bytes a put adds to a shard are later taken from the same one. The ID "a", for example, hashes
// to 3826002220 and lands in shard 44.
std::int64_t shardOf(const std::string& serverId) {
    return hashOf(serverId) % shardCount;
}

// The key of a server ID's advisory lock: 64-bit FNV-1a, the same in every instance and
// version. Two server IDs with the same key are only served one after the other.
std::int64_t lockKeyOf(const std::string& serverId) {
    std::uint64_t hash = 14695981039346656037u;
    for (const char byte : serverId) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
    }
    return static_cast<std::int64_t>(hash);
}

// The lock keys of server IDs, each once, in the order every transaction that holds more than
// one takes them: transactions of any instance that share server IDs do not deadlock.
std::vector<std::int64_t> lockKeysOf(const std::vector<const std::string*>& serverIds) {
    std::vector<std::int64_t> keys;
    keys.reserve(serverIds.size());
    for (const std::string* serverId : serverIds) {
        keys.push_back(lockKeyOf(*serverId));
    }
    // Sorting the keys rather than the IDs gives the one order that all transactions share;
    // removing duplicates needs the sort first, as std::unique drops only neighbours. Keys 9, -4,
    // 9 become -4, 9.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// A bigint[] parameter as text.
std::string integerArrayOf(const std::vector<std::int64_t>& values) {
    // A length above 1 means that a value already follows the brace and a comma is due. The values
    // -4 and 9 give {-4,9}; no values give {}, an empty array that locks nothing in lockKeysSql.
    std::string text = "{";
    for (const std::int64_t value : values) {
        text += text.size() > 1 ? "," : "";
        text += std::to_string(value);
    }
    return text + "}";
}

// Takes the locks of the keys in the order of the array.
const char* const lockKeysSql = "SELECT pg_advisory_xact_lock(k) FROM unnest($1::bigint[]) AS k";

// Locks a server ID: the requests of one server ID are applied one at a time, from whatever
// instance.
void lockGroup(PostgresConnection& db, const std::string& serverId) {
    // The lock lasts until the transaction ends, so this belongs after BEGIN and before the rows
    // of the server ID are read. The key is the one the SQL functions take for the same ID, which
    // makes operator work and requests wait for each other.
    db.run("lock_group", "SELECT pg_advisory_xact_lock($1)",
           PostgresParams().integer(lockKeyOf(serverId)));
}

// Removes a client's row with its queue, and notes the removal for its recorded answers; the
// caller counts it off.
void removeRow(PostgresConnection& db, std::int64_t id, const Service::ClientRecord& record,
               const Service::Limits& limits) {
    // The queue goes through quorvane_drop and not a plain DELETE, because that also deletes
    // shared texts no other entry names and takes their bytes off the shard's total. The caller
    // holds the server ID's lock, without which a put could queue for this row ID in between.
    db.run("drop_queue", "SELECT quorvane_drop($1, $2::integer)",
           PostgresParams().integer(id).integer(shardOf(record.serverId)));
    db.run("delete_client", "DELETE FROM quorvane_clients WHERE id = $1",
           PostgresParams().integer(id));
    db.run("depart", "SELECT quorvane_depart($1, $2, $3)",
           PostgresParams()
               .bytes(record.serverId)
               .bytes(record.clientId)
               .integer(limits.recordedRequestAge.count()));
}

// Lowers the count that quorvane_register compares with the client limit. It has to run in the
// transaction that deletes the rows, or the count drifts from them. The row serves all server IDs
// and stays locked until commit, so callers update it once, at the end.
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

// Column numbers follow the select list of clientRecords, so the two change together. Column 0,
// the row ID, is left to the callers that need it. Column 3 counts the queue entries afresh, while
// column 4 is the running sum in the client's row that puts check.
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

// The parameters of a request with an ID that the functions record or look up.
PostgresParams& requestParams(PostgresParams& params, const Service::StoreRequest& request,
                              const Service::Limits& limits) {
    // Four consecutive parameters in the order p_request, p_digest, p_age, p_keep of the SQL
    // functions: $4 to $7 for register and unregister, $5 to $8 for put. The caller appends its
    // leading parameters first and may chain the rest. The digest is only compared for equality,
    // which the cast preserves.
    return params.integer(request.requestId)
        .integer(static_cast<std::int64_t>(request.requestDigest))
        .integer(limits.recordedRequestAge.count())
        .integer(static_cast<std::int64_t>(limits.recordedRequests));
}

// The answer of a function's rows: a refusal from the status row, else the shared clients that
// follow it as the answer to the requesting client. False for a refusal. A code this build does
// not know fails the request rather than answer it with the wrong refusal.
bool answer(const PostgresRows& rows, const Service::StoreRequest& request,
            const Service::Limits& limits, Service::ServedRequest& reply) {
    const std::int64_t code = rows.integer(0, 0);
    switch (code) {
    case PostgresRefusal::accepted:
        break;
    case PostgresRefusal::notRegistered:
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
        return false;
    case PostgresRefusal::clientLimit:
        reply.fail(FailureCode::overLimit,
                   Refusal::clientLimit(request.serverId, request.clientId, limits.maxClients));
        return false;
    case PostgresRefusal::fullQueue:
        reply.fail(FailureCode::overLimit,
                   Refusal::fullQueue(request.serverId, rows.bytes(0, 3),
                                      static_cast<std::size_t>(rows.integer(0, 1)),
                                      request.body.size(), limits.maxQueuedBytes));
        return false;
    case PostgresRefusal::totalBound:
        reply.fail(FailureCode::overLimit,
                   Refusal::totalBound(request.body.size(), limits.maxTotalQueuedBytes));
        return false;
    default:
        throw std::runtime_error("the store's function answered the unknown status " +
                                 std::to_string(code));
    }
    std::vector<std::string> order;
    order.reserve(static_cast<std::size_t>(rows.size() - 1));
    for (int row = 1; row < rows.size(); ++row) {
        order.push_back(rows.bytes(row, 3));
    }
    reply.text = Service::writeSharedClientsDocument(order, &request.clientId);
    return true;
}

} // namespace

// One request's statement, queued for the writer of its server ID.
struct PostgresStore::Job {
    std::string serverId;
    PostgresStatement statement;
    // The writer fills one of rows and failure before it sets done under its mutex, and the caller
    // reads them only after wait() has seen done, so neither needs a lock of its own. An optional,
    // since PostgresRows has no default constructor and cannot be assigned.
    std::optional<PostgresRows> rows;
    std::exception_ptr failure;
    bool done = false;
};

// One connection of the instance and the thread that owns it. It applies what queued for it
// while its previous transaction committed, all in one transaction, and answers once that has
// committed. A request that fails alone (an error of its own statement) fails, and the rest of
// its batch is applied again without it: nothing of a request is ever half applied.
class PostgresStore::Writer {
public:
    Writer(const std::string& conninfo, const std::string& name, const std::string& setup)
        : conninfo_(conninfo), name_(name), setup_(setup), thread_([this] { loop(); }) {}

    ~Writer() {
        {
            // Set under the mutex: otherwise the change could fall between the loop's check of its
            // condition and its going to sleep, the notification would be lost and join() would
            // hang.
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void post(std::shared_ptr<Job> job) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void wait(const Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return job.done; });
    }

private:
    // What is queued when the writer stops is still applied.
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Woken by a stop with jobs still queued, the loop takes another batch; it returns
            // only when the queue is empty, so no caller is left waiting in wait().
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            std::vector<std::shared_ptr<Job>> batch;
            // Takes what has piled up, oldest first, without waiting for more: a lone job runs
            // alone, and under load batches grow by themselves. With 300 jobs queued, 256 go now
            // and the other 44 next, with whatever has arrived by then.
            while (!jobs_.empty() && batch.size() < batchLimit) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            lock.unlock();
            apply(batch);
            lock.lock();
            // Covers failed jobs too: apply() has given them their failure, and it shortens only
            // its own copy of the list, so this one still holds every job taken.
            for (const auto& job : batch) {
                job->done = true;
            }
            done_.notify_all();
        }
    }

    // The server IDs of a batch are locked first, in the order of their keys: writers of
    // instances that share server IDs lock them in the same order and do not deadlock.
    void apply(std::vector<std::shared_ptr<Job>> batch) {
        // Each pass sends the remaining batch whole, because a failed statement undid everything
        // before it. The loop ends when a pass succeeds, when a failure hits all jobs alike, or
        // when the jobs have failed one by one and none is left.
        for (int attempt = 1; !batch.empty(); ++attempt) {
            std::vector<const std::string*> serverIds;
            for (const auto& job : batch) {
                if (std::find_if(serverIds.begin(), serverIds.end(), [&](const std::string* id) {
                        return *id == job->serverId;
                    }) == serverIds.end()) {
                    serverIds.push_back(&job->serverId);
                }
            }
            std::vector<PostgresStatement> statements;
            statements.reserve(batch.size() + 1);
            // With one server ID the request's own function takes the lock, and a statement in
            // front would be wasted. With several, the locks are taken up front, and the functions
            // then take theirs again without waiting, since a session may repeat a lock it holds.
            // The value is also the offset from a job's index to that of its statement.
            const std::size_t first = serverIds.size() > 1 ? 1 : 0;
            if (first != 0) {
                statements.push_back(
                    {"lock_groups", lockKeysSql,
                     PostgresParams().text(integerArrayOf(lockKeysOf(serverIds)))});
            }
            for (const auto& job : batch) {
                // Copied, not moved: another pass needs the statement again.
                statements.push_back(job->statement);
            }
            PostgresBatch done;
            try {
                if (!connection_) {
                    connection_ = std::make_unique<PostgresConnection>(conninfo_, name_, setup_);
                } else {
                    connection_->ensureOpen();
                }
                done = connection_->runBatch(statements);
            } catch (...) {
                // An exception means that the connection could not be opened or was lost. In the
                // second case the batch may have been committed, so running it again could apply
                // it twice; the jobs all get the failure, and the next batch opens the connection
                // again.
                for (const auto& job : batch) {
                    job->failure = std::current_exception();
                }
                return;
            }
            if (!done.failure) {
                for (std::size_t at = 0; at < batch.size(); ++at) {
                    batch[at]->rows.emplace(std::move(done.rows[first + at]));
                }
                return;
            }
            // A deadlock or serialization conflict is no fault of the statement it hit, so the
            // same batch is sent again, up to three passes in all. On the third the conflict is
            // treated like an error of the job where it struck.
            if (done.failure->retryable() && attempt < attempts) {
                continue;
            }
            // Rows come back for the statements before the failed one, so their number is its
            // index. With the lock statement in front, 3 results mean that the statement at index
            // 3 failed, which is that of batch[2].
            const std::size_t failed = done.rows.size();
            // The lock statement itself failed: no job is to blame and leaving one out would not
            // help, so all fail.
            if (failed < first) {
                for (const auto& job : batch) {
                    job->failure = std::make_exception_ptr(*done.failure);
                }
                return;
            }
            batch[failed - first]->failure = std::make_exception_ptr(*done.failure);
            batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(failed - first));
            // The loop's increment makes it 1: the shortened batch counts as a new one with its
            // own three tries. The passes still come to an end, as the batch has lost a job each
            // time this line is reached.
            attempt = 0;
        }
    }

    const std::string conninfo_;
    const std::string name_;
    const std::string setup_;
    std::unique_ptr<PostgresConnection> connection_; // opened at the first batch
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    // Declared last: members are initialized in order of declaration, so the mutex, the conditions
    // and the queue exist before loop() can touch them.
    std::thread thread_;
};

PostgresStore::PostgresStore(const std::string& conninfo, const StoreOptions& options,
                             const Service::Limits& limits, Service::ByteBudget& budget)
    : name_(describePostgresStore(conninfo, options.passwordAllowed)), limits_(limits),
      budget_(budget), pool_(conninfo, name_, operatorConnections, setupOf(options)) {
    {
        const PostgresPool::Borrowed connection = pool_.take();
        openSchema(*connection, options);
    }
    writers_.reserve(std::max<std::size_t>(options.connections, 1));
    while (writers_.size() < writers_.capacity()) {
        writers_.push_back(std::make_unique<Writer>(conninfo, name_, setupOf(options)));
    }
}

// Defined here, where Writer is a complete type, as destroying the writers requires. Each one
// applies what it has queued before its thread is joined.
PostgresStore::~PostgresStore() = default;

// The statements of a request touch a few rows by their keys, in tables that churn: plans made
// once per connection (not again at every call for its parameters), and plain index scans,
// which mark the entries of removed rows so that later scans skip them (bitmap scans visit
// every removed row until the table is vacuumed).
std::string PostgresStore::setupOf(const StoreOptions& options) {
    // Plain SET lasts for the session, so the settings hold for everything the connection runs
    // afterwards. With synchronous_commit off a commit is answered before its log record is on
    // disk: a crash of the database server can lose the last commits but leaves the data
    // consistent.
    return std::string("SET plan_cache_mode = force_generic_plan; SET enable_bitmapscan = off") +
           (options.sync == StoreOptions::Sync::full ? "" : "; SET synchronous_commit = off");
}

PostgresStore::Writer& PostgresStore::writerOf(const std::string& serverId) {
    // All requests of a server ID in this instance meet in one writer, so they are applied in the
    // order they were posted and do not wait for each other's lock on two connections. The ID "a",
    // hash 3826002220, goes to writer 4 of 8.
    return *writers_[hashOf(serverId) % writers_.size()];
}

PostgresRows PostgresStore::apply(const std::string& serverId, PostgresStatement statement) {
    // The statement's byte parameters refer to the caller's request and are not copies. That holds
    // because this method does not return until the writer is done with the job; callers must not
    // hand over views of anything shorter-lived.
    auto job = std::make_shared<Job>();
    job->serverId = serverId;
    job->statement = std::move(statement);
    Writer& writer = writerOf(serverId);
    writer.post(job);
    writer.wait(*job);
    if (job->failure) {
        std::rethrow_exception(job->failure);
    }
    return std::move(*job->rows);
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
        db.execute(PostgresSql::schema);
    }
    std::int64_t version =
        db.run("schema_version", "SELECT value FROM quorvane_meta WHERE key = 'schema_version'")
            .integer(0, 0);
    if (exists.empty() || (version >= 1 && version < schemaVersion && options.upgrade)) {
        for (; version < schemaVersion; ++version) {
            db.execute(PostgresSql::upgrades.at(static_cast<std::size_t>(version - 1)));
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

// Runs operator work between BEGIN and COMMIT. The work may run up to three times, each in a
// transaction of its own and possibly on another connection, so it must first discard what an
// earlier run left in its captured results and must have no other effects outside the database.
void PostgresStore::transaction(const std::function<void(PostgresConnection&)>& work) {
    for (int attempt = 1;; ++attempt) {
        const PostgresPool::Borrowed connection = pool_.take();
        bool begun = false;
        try {
            connection->execute("BEGIN");
            // From here on a lost connection is no longer a reason to try again: at COMMIT it may
            // have been lost after the server had committed.
            begun = true;
            work(*connection);
            connection->execute("COMMIT");
            return;
        } catch (const PostgresError& failure) {
            // A pooled connection that the server ended while it was idle (a restart of the
            // database) fails at BEGIN, before anything of the request was sent: safe to run
            // again on a new connection.
            const bool lostIdle = !begun && connection->broken();
            // The connection returns to the pool at the end of this pass and must not carry an
            // open or aborted transaction to its next holder. A broken one needs no ROLLBACK, as
            // the server drops its transaction, and opens again in take().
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

// Registering again is not an error: quorvane_register then only refreshes the last use. A new
// client is counted by an update that applies only while the count is below maxClients, so
// instances registering at once cannot pass the limit together. The answer lists the clients of
// the server ID, the requester included.
void PostgresStore::registerClient(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    PostgresParams params;
    params.bytes(request.serverId).integer(lockKeyOf(request.serverId)).bytes(request.clientId);
    requestParams(params, request, limits_).integer(static_cast<std::int64_t>(limits_.maxClients));
    answer(apply(request.serverId,
                 {"register", "SELECT * FROM quorvane_register($1, $2, $3, $4, $5, $6, $7, $8)",
                  std::move(params)}),
           request, limits_, reply);
}

// The function deletes the client, its queue and its place in the count, and the answer lists
// those who remain. A repeat with the same request ID and digest gets the recorded answer while
// that is still kept, where it would otherwise be refused as not registered.
void PostgresStore::unregisterClient(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    PostgresParams params;
    params.bytes(request.serverId).integer(lockKeyOf(request.serverId)).bytes(request.clientId);
    requestParams(params, request, limits_).integer(shardOf(request.serverId));
    answer(apply(request.serverId,
                 {"unregister",
                  "SELECT * FROM quorvane_unregister($1, $2, $3, $4, $5, $6, $7, $8::integer)",
                  std::move(params)}),
           request, limits_, reply);
}

// Passes no request ID, since a repeated read does no harm. It still writes now and then: the
// function refreshes the client's last use when the stored one is over 100 ms old, which is what
// keeps a polling client from expiring.
void PostgresStore::getSharedClients(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    answer(apply(request.serverId, {"shared", "SELECT * FROM quorvane_shared($1, $2, $3)",
                                    PostgresParams()
                                        .bytes(request.serverId)
                                        .integer(lockKeyOf(request.serverId))
                                        .bytes(request.clientId)}),
           request, limits_, reply);
}

// The sender does not receive its own event. One text shared by several recipients counts in full
// against each one's queue but once in the total: 200 bytes for three recipients add 200 to each
// of their rows and 200 to the shard. With no other client, or an empty body, nothing is queued
// and the answer is still the list of clients.
void PostgresStore::putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    PostgresParams params;
    params.bytes(request.serverId)
        .integer(lockKeyOf(request.serverId))
        .bytes(request.clientId)
        .bytes(request.body);
    requestParams(params, request, limits_)
        .integer(shardOf(request.serverId))
        .integer(static_cast<std::int64_t>(limits_.maxQueuedBytes))
        .integer(static_cast<std::int64_t>(limits_.maxTotalQueuedBytes));
    answer(apply(request.serverId,
                 {"put",
                  "SELECT * FROM quorvane_put($1, $2, $3, $4, $5, $6, $7, $8, $9::integer, $10, "
                  "$11)",
                  std::move(params)}),
           request, limits_, reply);
}

void PostgresStore::getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    const PostgresRows rows =
        apply(request.serverId, {"fetch", "SELECT * FROM quorvane_fetch($1, $2, $3, $4)",
                                 PostgresParams()
                                     .bytes(request.serverId)
                                     .integer(lockKeyOf(request.serverId))
                                     .bytes(request.clientId)
                                     .integer(limits_.deliveryLease.count())});
    if (rows.integer(0, 0) != PostgresRefusal::accepted) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
        return;
    }
    if (rows.size() == 1) {
        return;
    }
    std::vector<Service::EventRef> events;
    events.reserve(static_cast<std::size_t>(rows.size() - 1));
    for (int row = 1; row < rows.size(); ++row) {
        events.push_back(std::make_shared<const Service::EventText>(rows.bytes(row, 3),
                                                                    Service::ByteCharge(budget_)));
    }
    reply.events = std::move(events);
    reply.delivery = Service::Delivery{nullptr, request.serverId, request.clientId,
                                       static_cast<std::uint64_t>(rows.integer(0, 1)),
                                       static_cast<std::uint64_t>(rows.integer(0, 2))};
}

// An acknowledgement or a release that fails (the database out of reach) changes nothing: the
// events stay leased until the lease's deadline and are then delivered again.
void PostgresStore::acknowledge(const Service::Delivery& delivery) {
    // Entries are deleted by row ID and lease number, whatever their deadline. A late
    // acknowledgement still counts if no fetch has come in between; after one, the entries bear a
    // new number and are left alone. A second acknowledgement finds nothing to delete.
    try {
        apply(delivery.serverId,
              {"acknowledge", "SELECT quorvane_acknowledge($1, $2, $3, $4::integer)",
               PostgresParams()
                   .integer(lockKeyOf(delivery.serverId))
                   .integer(static_cast<std::int64_t>(delivery.generation))
                   .integer(static_cast<std::int64_t>(delivery.lease))
                   .integer(shardOf(delivery.serverId))});
    } catch (const PostgresError&) {
        // Left to the lease's deadline.
    }
}

// Sets the lease of the entries back to 0, so that the next fetch gets them at once and need not
// wait for the deadline. They never left the queue, so their order and the byte counts do not
// change.
void PostgresStore::release(const Service::Delivery& delivery) {
    try {
        apply(delivery.serverId, {"release", "SELECT quorvane_release($1, $2, $3)",
                                  PostgresParams()
                                      .integer(lockKeyOf(delivery.serverId))
                                      .integer(static_cast<std::int64_t>(delivery.generation))
                                      .integer(static_cast<std::int64_t>(delivery.lease))});
    } catch (const PostgresError&) {
        // Left to the lease's deadline.
    }
}

// Counted in one read-only transaction, so that the figures belong to one moment of the store
// (all instances together).
Service::Census PostgresStore::census() {
    Service::Census census;
    transaction([&](PostgresConnection& db) {
        const PostgresRows clients = db.run(
            "census_clients", "SELECT count(DISTINCT server_id), count(*) FROM quorvane_clients");
        census.serverIds = static_cast<std::size_t>(clients.integer(0, 0));
        census.clients = static_cast<std::size_t>(clients.integer(0, 1));
        // Counts queue entries, one per recipient: a 200-byte event for three clients shows as 3
        // events and 600 bytes, though its text is stored once. The cast is needed because a sum
        // of bigint is numeric in PostgreSQL, and PostgresRows reads bigint.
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
    transaction([&](PostgresConnection& db) {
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

// Returns the record as it stood before the removal, with the size of the queue that was dropped,
// or nothing when the client is not registered. Unlike unregisterClient this runs on a pooled
// connection, and the lock makes it wait its turn with the writers.
std::optional<Service::ClientRecord> PostgresStore::removeClient(const std::string& serverId,
                                                                 const std::string& clientId) {
    std::optional<Service::ClientRecord> removed;
    transaction([&](PostgresConnection& db) {
        // A run that failed at COMMIT had already set the result; if the client is gone by the
        // next run, the old record must not be returned.
        removed.reset();
        lockGroup(db, serverId);
        auto [record, id] = findRecord(db, serverId, clientId);
        if (id == 0) {
            return;
        }
        removeRow(db, id, record, limits_);
        countDown(db, 1);
        removed = std::move(record);
    });
    return removed;
}

// Empties the queue and leaves the client registered. Entries under a lease go as well, and their
// later acknowledgement then matches nothing. The record returned shows the queue before it was
// emptied.
std::optional<Service::ClientRecord> PostgresStore::purgeQueue(const std::string& serverId,
                                                               const std::string& clientId) {
    std::optional<Service::ClientRecord> purged;
    transaction([&](PostgresConnection& db) {
        purged.reset();
        lockGroup(db, serverId);
        auto [record, id] = findRecord(db, serverId, clientId);
        if (id == 0) {
            return;
        }
        // The name and its text are the same as in removeRow(): a connection keeps one prepared
        // statement per name, so the two must stay alike.
        db.run("drop_queue", "SELECT quorvane_drop($1, $2::integer)",
               PostgresParams().integer(id).integer(shardOf(serverId)));
        // quorvane_drop adjusts the total but not the client's own sum. Left as it was, that sum
        // would still count against maxQueuedBytes, and puts could be refused for a queue that is
        // empty.
        db.run("purge_counted", "UPDATE quorvane_clients SET queued_bytes = 0 WHERE id = $1",
               PostgresParams().integer(id));
        purged = std::move(record);
    });
    return purged;
}

// Finds the server IDs with stale clients, locks them all in key order, then reads the stale
// clients again under the locks. Returns the removed ones as they were. With unused at 60000 ms
// and the clock at 1000000, a last use of 939999 expires and one of 940000 stays.
std::vector<Service::ClientRecord> PostgresStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<Service::ClientRecord> expired;
    const std::int64_t limit = unused.count();
    transaction([&](PostgresConnection& db) {
        expired.clear();
        const PostgresRows groups =
            db.run("stale_groups",
                   "SELECT DISTINCT server_id FROM quorvane_clients WHERE last_used < "
                   "quorvane_now() - $1 ORDER BY server_id",
                   PostgresParams().integer(limit));
        std::vector<std::string> serverIds;
        std::vector<const std::string*> locked;
        // The reserve is needed, not just quicker: locked points at elements of serverIds, and a
        // growing vector would move them.
        serverIds.reserve(static_cast<std::size_t>(groups.size()));
        for (int row = 0; row < groups.size(); ++row) {
            serverIds.push_back(groups.bytes(row, 0));
            locked.push_back(&serverIds.back());
        }
        // Taken together, in the order that the writers use; locking one by one in the loop below,
        // in order of the IDs, could deadlock with a batch that holds several.
        db.run("lock_groups", lockKeysSql,
               PostgresParams().text(integerArrayOf(lockKeysOf(locked))));
        for (const std::string& serverId : serverIds) {
            // The first query ran without locks, so a client may have been used, or removed,
            // since. The condition is applied again and spares it.
            const PostgresRows stale =
                db.run("stale_clients",
                       (clientRecords + "WHERE c.server_id = $1 AND c.last_used < "
                                        "quorvane_now() - $2 ORDER BY c.id")
                           .c_str(),
                       PostgresParams().bytes(serverId).integer(limit));
            for (int row = 0; row < stale.size(); ++row) {
                expired.push_back(readRecord(stale, row));
                removeRow(db, stale.integer(row, 0), expired.back(), limits_);
            }
        }
        if (!expired.empty()) {
            countDown(db, static_cast<std::int64_t>(expired.size()));
        }
    });
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Stores
