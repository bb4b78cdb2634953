#include "stores/SqliteStore.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include "service/Refusal.h"
#include "service/SharedClientsDocument.h"
#include "stores/SqliteDatabase.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {

namespace FailureCode = Wire::FailureCode;
namespace Refusal = Service::Refusal;
using Statement = SqliteDatabase::Statement;

namespace {

// Every queue entry refers to a shared text (stored once per put); triggers keep the bytes
// queued per client and in total, and drop a text with its last entry.
const char* const schema = R"(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO meta VALUES('queued_bytes', 0);
CREATE TABLE clients(id INTEGER PRIMARY KEY AUTOINCREMENT, server_id TEXT NOT NULL,
                     client_id TEXT NOT NULL, queued_bytes INTEGER NOT NULL DEFAULT 0,
                     last_used INTEGER NOT NULL, UNIQUE(server_id, client_id));
CREATE INDEX clients_server ON clients(server_id, id);
CREATE TABLE texts(id INTEGER PRIMARY KEY, bytes BLOB NOT NULL, holders INTEGER NOT NULL);
CREATE TABLE queue(seq INTEGER PRIMARY KEY AUTOINCREMENT, client INTEGER NOT NULL,
                   text INTEGER NOT NULL, bytes INTEGER NOT NULL,
                   lease INTEGER NOT NULL DEFAULT 0, deadline INTEGER NOT NULL DEFAULT 0);
CREATE INDEX queue_client ON queue(client, lease, seq);
CREATE TRIGGER queue_added AFTER INSERT ON queue BEGIN
    UPDATE clients SET queued_bytes = queued_bytes + NEW.bytes WHERE id = NEW.client;
END;
CREATE TRIGGER queue_removed AFTER DELETE ON queue BEGIN
    UPDATE clients SET queued_bytes = queued_bytes - OLD.bytes WHERE id = OLD.client;
    UPDATE texts SET holders = holders - 1 WHERE id = OLD.text;
    DELETE FROM texts WHERE id = OLD.text AND holders = 0;
END;
CREATE TRIGGER text_added AFTER INSERT ON texts BEGIN
    UPDATE meta SET value = value + length(NEW.bytes) WHERE key = 'queued_bytes';
END;
CREATE TRIGGER text_removed AFTER DELETE ON texts BEGIN
    UPDATE meta SET value = value - length(OLD.bytes) WHERE key = 'queued_bytes';
END;
)";

// What each schema version adds to the one before it, from version 2 on: a new store runs them
// all after the schema, an upgrade those its version lacks.
const char* const upgrades[] = {
    // 2: the answers of recent requests with an ID, per client, for their repeats.
    R"(
CREATE TABLE requests(seq INTEGER PRIMARY KEY AUTOINCREMENT, server_id TEXT NOT NULL,
                      client_id TEXT NOT NULL, request_id INTEGER NOT NULL,
                      digest INTEGER NOT NULL, recorded INTEGER NOT NULL, answer BLOB NOT NULL);
CREATE INDEX requests_client ON requests(server_id, client_id, seq);
CREATE INDEX requests_age ON requests(recorded);
)",
};

// Requests applied in one transaction at most: bounds the wait of the first of them.
constexpr std::size_t batchLimit = 512;

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t size64(std::size_t size) {
    return static_cast<std::int64_t>(size);
}

// A client's row ID and the columns of its record, for the statements that name the clients
// to read after it.
const std::string clientRecords =
    "SELECT c.id, c.server_id, c.client_id, (SELECT count(*) FROM queue q WHERE q.client = "
    "c.id), c.queued_bytes, c.last_used FROM clients c ";

Service::ClientRecord readRecord(const Statement& row, std::int64_t now) {
    return Service::ClientRecord{row.text(1),
                                 row.text(2),
                                 static_cast<std::size_t>(row.integer(3)),
                                 static_cast<std::size_t>(row.integer(4)),
                                 row.integer(5),
                                 now - row.integer(5)};
}

// Makes the directory entry of the file (and of its journal) durable: a file created and
// committed to is found again after power loss only once its directory is synced.
void syncDirectory(const std::string& path) {
    std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || ::fsync(descriptor) != 0) {
        const std::string reason = std::strerror(errno);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        throw std::runtime_error("sqlite store " + path + ": cannot sync its folder: " + reason);
    }
    ::close(descriptor);
}

} // namespace

struct SqliteStore::Job {
    std::function<void()> work;
    const Service::ServedRequest* reply = nullptr; // a refusal in it rolls the work back
    std::string failure;                           // empty when the work and its commit succeeded
    bool done = false;
};

struct SqliteStore::Statements {
    explicit Statements(SqliteDatabase& db)
        : begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT"), rollback(db, "ROLLBACK"),
          savepoint(db, "SAVEPOINT request"), releaseSavepoint(db, "RELEASE request"),
          rollbackSavepoint(db, "ROLLBACK TO request"),
          findClient(db, "SELECT id FROM clients WHERE server_id = ?1 AND client_id = ?2"),
          members(db, "SELECT id, client_id, queued_bytes FROM clients WHERE server_id = ?1 "
                      "ORDER BY id"),
          countClients(db, "SELECT count(*) FROM clients"),
          insertClient(db, "INSERT INTO clients(server_id, client_id, last_used) "
                           "VALUES(?1, ?2, ?3)"),
          touchClient(db, "UPDATE clients SET last_used = ?2 WHERE id = ?1"),
          dropQueue(db, "DELETE FROM queue WHERE client = ?1"),
          deleteClient(db, "DELETE FROM clients WHERE id = ?1"),
          totalBytes(db, "SELECT value FROM meta WHERE key = 'queued_bytes'"),
          insertText(db, "INSERT INTO texts(bytes, holders) VALUES(?1, ?2) RETURNING id"),
          insertEntry(db, "INSERT INTO queue(client, text, bytes) VALUES(?1, ?2, ?3)"),
          expire(db, "UPDATE queue SET lease = 0 WHERE client = ?1 AND lease <> 0 AND "
                     "deadline <= ?2"),
          selectFree(db, "SELECT t.bytes FROM queue q JOIN texts t ON t.id = q.text "
                         "WHERE q.client = ?1 AND q.lease = 0 ORDER BY q.seq"),
          leaseFree(db, "UPDATE queue SET lease = ?2, deadline = ?3 WHERE client = ?1 AND "
                        "lease = 0"),
          acknowledge(db, "DELETE FROM queue WHERE client = ?1 AND lease = ?2"),
          release(db, "UPDATE queue SET lease = 0 WHERE client = ?1 AND lease = ?2"),
          findAnswer(db, "SELECT answer FROM requests WHERE server_id = ?1 AND client_id = ?2 "
                         "AND request_id = ?3 AND digest = ?4 AND recorded > ?5"),
          recordAnswer(db, "INSERT INTO requests(server_id, client_id, request_id, digest, "
                           "recorded, answer) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"),
          trimAnswers(db, "DELETE FROM requests WHERE server_id = ?1 AND client_id = ?2 AND seq "
                          "<= (SELECT seq FROM requests WHERE server_id = ?1 AND client_id = ?2 "
                          "ORDER BY seq DESC LIMIT 1 OFFSET ?3)"),
          expireAnswers(db, "DELETE FROM requests WHERE recorded <= ?1") {}

    Statement begin, commit, rollback, savepoint, releaseSavepoint, rollbackSavepoint;
    Statement findClient, members, countClients, insertClient, touchClient, dropQueue, deleteClient,
        totalBytes, insertText, insertEntry, expire, selectFree, leaseFree, acknowledge, release;
    Statement findAnswer, recordAnswer, trimAnswers, expireAnswers;
};

SqliteStore::SqliteStore(const std::string& path, const StoreOptions& options,
                         const Service::Limits& limits, Service::ByteBudget& budget)
    : path_(path), limits_(limits), budget_(budget) {
    lockDescriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockDescriptor_ < 0) {
        throw std::runtime_error("sqlite store " + path + ": cannot open: " + std::strerror(errno));
    }
    if (::flock(lockDescriptor_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockDescriptor_);
        throw std::runtime_error("sqlite store " + path +
                                 ": another quorvane-service holds it (one instance per file; "
                                 "several instances share a postgresql store)");
    }
    try {
        database_ = std::make_unique<SqliteDatabase>(path);
        openSchema(options);
        statements_ = std::make_unique<Statements>(*database_);
        syncDirectory(path);
    } catch (...) {
        statements_.reset();
        database_.reset();
        ::close(lockDescriptor_);
        throw;
    }
    writer_ = std::thread([this] { writeLoop(); });
}

SqliteStore::~SqliteStore() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
    statements_.reset();
    database_.reset();
    ::close(lockDescriptor_);
}

void SqliteStore::openSchema(const StoreOptions& options) {
    SqliteDatabase& db = *database_;
    db.execute("PRAGMA busy_timeout = 5000");
    {
        Statement mode(db, "PRAGMA journal_mode = WAL");
        if (!mode.step() || mode.text(0) != "wal") {
            throw std::runtime_error("sqlite store " + path_ + ": cannot use a WAL journal");
        }
    }
    db.execute(options.sync == StoreOptions::Sync::full ? "PRAGMA synchronous = FULL"
                                                        : "PRAGMA synchronous = NORMAL");
    std::int64_t version = 0;
    {
        Statement read(db, "PRAGMA user_version");
        read.step();
        version = read.integer(0);
    }
    if (version > schemaVersion) {
        throw std::runtime_error("sqlite store " + path_ + " was written by a newer " +
                                 "quorvane-service (schema version " + std::to_string(version) +
                                 "; this one knows versions up to " +
                                 std::to_string(schemaVersion) + "): run that version or newer");
    }
    if (version == 0) {
        Statement tables(db, "SELECT count(*) FROM sqlite_master");
        tables.step();
        if (tables.integer(0) != 0) {
            throw std::runtime_error("sqlite store " + path_ +
                                     " holds tables that are not a quorvane-service store");
        }
        db.execute("BEGIN IMMEDIATE");
        db.execute(schema);
        for (const char* upgrade : upgrades) {
            db.execute(upgrade);
        }
        db.execute(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
        db.execute("COMMIT");
    } else if (version < schemaVersion && !options.upgrade) {
        throw std::runtime_error("sqlite store " + path_ + " has schema version " +
                                 std::to_string(version) + "; this quorvane-service writes " +
                                 std::to_string(schemaVersion) +
                                 ": start it once with --upgrade-store to upgrade the store");
    } else if (version < schemaVersion) {
        // One transaction: an upgrade that fails leaves the store as it was.
        db.execute("BEGIN IMMEDIATE");
        for (std::int64_t step = version; step < schemaVersion; ++step) {
            db.execute(upgrades[step - 1]);
        }
        db.execute(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
        db.execute("COMMIT");
    }
    // No connection of a previous run is left: its leases are over.
    db.execute("UPDATE queue SET lease = 0, deadline = 0 WHERE lease <> 0");
}

void SqliteStore::apply(const Service::ServedRequest& reply, std::function<void()> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->reply = &reply;
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    wake_.notify_one();
    committed_.wait(lock, [&] { return job->done; });
    if (!job->failure.empty()) {
        throw std::runtime_error(job->failure);
    }
}

void SqliteStore::post(std::function<void()> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void SqliteStore::writeLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;
        }
        std::deque<std::shared_ptr<Job>> batch;
        while (!jobs_.empty() && batch.size() < batchLimit) {
            batch.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        lock.unlock();
        commit(batch);
        lock.lock();
        for (const auto& job : batch) {
            job->done = true;
        }
        committed_.notify_all();
    }
}

// Applies a batch in one transaction, each job in a savepoint; a job that throws is rolled back
// alone. When the commit fails, every job of the batch fails with nothing applied.
void SqliteStore::commit(std::deque<std::shared_ptr<Job>>& batch) {
    Statements& s = *statements_;
    try {
        s.begin.fresh().run();
    } catch (const std::exception& failure) {
        for (const auto& job : batch) {
            job->failure = failure.what();
        }
        return;
    }
    for (const auto& job : batch) {
        try {
            s.savepoint.fresh().run();
            job->work();
            if (job->reply != nullptr && job->reply->code != 0) {
                s.rollbackSavepoint.fresh().run();
            }
            s.releaseSavepoint.fresh().run();
        } catch (const std::exception& failure) {
            job->failure = failure.what();
            try {
                s.rollbackSavepoint.fresh().run();
                s.releaseSavepoint.fresh().run();
            } catch (const std::exception&) {
                // The transaction itself is lost; the commit below fails and says so.
            }
        }
    }
    try {
        s.commit.fresh().run();
    } catch (const std::exception& failure) {
        try {
            s.rollback.fresh().run();
        } catch (const std::exception&) {
            // SQLite has rolled back already.
        }
        for (const auto& job : batch) {
            job->failure = failure.what();
        }
    }
}

std::int64_t SqliteStore::findClient(const Service::StoreRequest& request,
                                     Service::ServedRequest& reply) {
    Statement& find = statements_->findClient.fresh();
    find.bind(1, request.serverId).bind(2, request.clientId);
    const std::int64_t id = find.step() ? find.integer(0) : 0;
    find.fresh();
    if (id == 0) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
    } else {
        statements_->touchClient.fresh().bind(1, id).bind(2, nowMilliseconds()).run();
    }
    return id;
}

bool SqliteStore::answeredBefore(const Service::StoreRequest& request,
                                 Service::ServedRequest& reply) {
    if (request.requestId == 0) {
        return false;
    }
    Statement& find = statements_->findAnswer.fresh();
    find.bind(1, request.serverId)
        .bind(2, request.clientId)
        .bind(3, std::int64_t{request.requestId})
        .bind(4, static_cast<std::int64_t>(request.requestDigest))
        .bind(5, nowMilliseconds() - limits_.recordedRequestAge.count());
    const bool found = find.step();
    if (found) {
        reply.text = find.text(0);
    }
    find.fresh();
    return found;
}

// The answer of an applied request with an ID; the client keeps its latest recordedRequests,
// and answers older than the window go, those of every client.
void SqliteStore::recordAnswer(const Service::StoreRequest& request,
                               const Service::ServedRequest& reply) {
    if (request.requestId == 0 || limits_.recordedRequests == 0) {
        return;
    }
    Statements& s = *statements_;
    const std::int64_t now = nowMilliseconds();
    s.expireAnswers.fresh().bind(1, now - limits_.recordedRequestAge.count()).run();
    s.trimAnswers.fresh()
        .bind(1, request.serverId)
        .bind(2, request.clientId)
        .bind(3, size64(limits_.recordedRequests - 1))
        .run();
    s.recordAnswer.fresh()
        .bind(1, request.serverId)
        .bind(2, request.clientId)
        .bind(3, std::int64_t{request.requestId})
        .bind(4, static_cast<std::int64_t>(request.requestDigest))
        .bind(5, now)
        .blob(6, reply.text)
        .run();
}

std::string SqliteStore::document(const std::string& serverId, const std::string& clientId) {
    Statement& members = statements_->members.fresh();
    members.bind(1, serverId);
    std::vector<std::string> order;
    while (members.step()) {
        order.push_back(members.text(1));
    }
    members.fresh();
    return Service::writeSharedClientsDocument(order, &clientId);
}

void SqliteStore::registerClient(const Service::StoreRequest& request,
                                 Service::ServedRequest& reply) {
    apply(reply, [&] {
        if (answeredBefore(request, reply)) {
            return;
        }
        Statements& s = *statements_;
        Statement& find = s.findClient.fresh();
        find.bind(1, request.serverId).bind(2, request.clientId);
        const bool known = find.step();
        const std::int64_t id = known ? find.integer(0) : 0;
        find.fresh();
        if (known) {
            s.touchClient.fresh().bind(1, id).bind(2, nowMilliseconds()).run();
        } else {
            Statement& count = s.countClients.fresh();
            count.step();
            const std::int64_t clients = count.integer(0);
            count.fresh();
            if (clients >= size64(limits_.maxClients)) {
                reply.fail(
                    FailureCode::overLimit,
                    Refusal::clientLimit(request.serverId, request.clientId, limits_.maxClients));
                return;
            }
            s.insertClient.fresh()
                .bind(1, request.serverId)
                .bind(2, request.clientId)
                .bind(3, nowMilliseconds())
                .run();
        }
        reply.text = document(request.serverId, request.clientId);
        recordAnswer(request, reply);
    });
}

void SqliteStore::unregisterClient(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    apply(reply, [&] {
        if (answeredBefore(request, reply)) {
            return;
        }
        const std::int64_t id = findClient(request, reply);
        if (id == 0) {
            return;
        }
        statements_->dropQueue.fresh().bind(1, id).run();
        statements_->deleteClient.fresh().bind(1, id).run();
        reply.text = document(request.serverId, request.clientId);
        recordAnswer(request, reply);
    });
}

void SqliteStore::getSharedClients(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    apply(reply, [&] {
        if (findClient(request, reply) != 0) {
            reply.text = document(request.serverId, request.clientId);
        }
    });
}

void SqliteStore::putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    apply(reply, [&] {
        Statements& s = *statements_;
        if (answeredBefore(request, reply) || findClient(request, reply) == 0) {
            return;
        }
        const std::size_t size = request.body.size();
        std::vector<std::int64_t> recipients;
        std::vector<std::string> order;
        Statement& members = s.members.fresh();
        members.bind(1, request.serverId);
        while (members.step()) {
            order.push_back(members.text(1));
            if (order.back() == request.clientId) {
                continue;
            }
            const auto queued = static_cast<std::size_t>(members.integer(2));
            if (queued + size > limits_.maxQueuedBytes) {
                reply.fail(FailureCode::overLimit,
                           Refusal::fullQueue(request.serverId, order.back(), queued, size,
                                              limits_.maxQueuedBytes));
                members.fresh();
                return;
            }
            recipients.push_back(members.integer(0));
        }
        members.fresh();
        if (size != 0 && !recipients.empty()) {
            Statement& total = s.totalBytes.fresh();
            total.step();
            const auto held = static_cast<std::size_t>(total.integer(0));
            total.fresh();
            if (size > limits_.maxTotalQueuedBytes || held > limits_.maxTotalQueuedBytes - size) {
                reply.fail(FailureCode::overLimit,
                           Refusal::totalBound(size, limits_.maxTotalQueuedBytes));
                return;
            }
            Statement& text = s.insertText.fresh();
            text.blob(1, request.body).bind(2, size64(recipients.size()));
            text.step();
            const std::int64_t textId = text.integer(0);
            text.fresh();
            for (const std::int64_t recipient : recipients) {
                s.insertEntry.fresh()
                    .bind(1, recipient)
                    .bind(2, textId)
                    .bind(3, size64(size))
                    .run();
            }
        }
        reply.text = Service::writeSharedClientsDocument(order, &request.clientId);
        recordAnswer(request, reply);
    });
}

void SqliteStore::getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    apply(reply, [&] {
        Statements& s = *statements_;
        const std::int64_t id = findClient(request, reply);
        if (id == 0) {
            return;
        }
        const std::int64_t now = nowMilliseconds();
        s.expire.fresh().bind(1, id).bind(2, now).run();
        Statement& free = s.selectFree.fresh();
        free.bind(1, id);
        std::vector<Service::EventRef> events;
        while (free.step()) {
            events.push_back(std::make_shared<const Service::EventText>(
                free.text(0), Service::ByteCharge(budget_)));
        }
        free.fresh();
        if (events.empty()) {
            return;
        }
        const std::int64_t lease = nextLease_++;
        s.leaseFree.fresh()
            .bind(1, id)
            .bind(2, lease)
            .bind(3, now + limits_.deliveryLease.count())
            .run();
        reply.events = std::move(events);
        reply.delivery =
            Service::Delivery{nullptr, request.serverId, request.clientId,
                              static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(lease)};
    });
}

// Acknowledgements and releases get no answer: they go into the next transaction without
// waiting for it. The writer applies jobs in the order they came, so a fetch that follows an
// acknowledgement on the same connection sees it applied.
void SqliteStore::acknowledge(const Service::Delivery& delivery) {
    post([this, client = size64(delivery.generation), lease = size64(delivery.lease)] {
        statements_->acknowledge.fresh().bind(1, client).bind(2, lease).run();
    });
}

void SqliteStore::release(const Service::Delivery& delivery) {
    post([this, client = size64(delivery.generation), lease = size64(delivery.lease)] {
        statements_->release.fresh().bind(1, client).bind(2, lease).run();
    });
}

Service::Census SqliteStore::census() {
    Service::Census census;
    const Service::ServedRequest reply;
    apply(reply, [&] {
        SqliteDatabase::Statement clients(
            *database_, "SELECT COUNT(DISTINCT server_id), COUNT(*) FROM clients");
        if (clients.step()) {
            census.serverIds = static_cast<std::size_t>(clients.integer(0));
            census.clients = static_cast<std::size_t>(clients.integer(1));
        }
        SqliteDatabase::Statement queued(*database_,
                                         "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM queue");
        if (queued.step()) {
            census.queuedEvents = static_cast<std::size_t>(queued.integer(0));
            census.queuedEventBytes = static_cast<std::size_t>(queued.integer(1));
        }
    });
    return census;
}

std::vector<Service::ClientRecord> SqliteStore::listClients(const std::string* serverId) {
    std::vector<Service::ClientRecord> records;
    const Service::ServedRequest reply;
    apply(reply, [&] {
        Statement list(*database_,
                       (clientRecords + (serverId != nullptr ? "WHERE c.server_id = ?1 " : "") +
                        "ORDER BY c.server_id, c.id")
                           .c_str());
        if (serverId != nullptr) {
            list.bind(1, *serverId);
        }
        const std::int64_t now = nowMilliseconds();
        while (list.step()) {
            records.push_back(readRecord(list, now));
        }
    });
    return records;
}

std::pair<Service::ClientRecord, std::int64_t>
SqliteStore::findRecord(const std::string& serverId, const std::string& clientId) {
    Statement find(*database_,
                   (clientRecords + "WHERE c.server_id = ?1 AND c.client_id = ?2").c_str());
    find.bind(1, serverId).bind(2, clientId);
    if (!find.step()) {
        return {Service::ClientRecord{}, 0};
    }
    return {readRecord(find, nowMilliseconds()), find.integer(0)};
}

std::optional<Service::ClientRecord> SqliteStore::removeClient(const std::string& serverId,
                                                               const std::string& clientId) {
    std::optional<Service::ClientRecord> removed;
    const Service::ServedRequest reply;
    apply(reply, [&] {
        auto [record, id] = findRecord(serverId, clientId);
        if (id != 0) {
            statements_->dropQueue.fresh().bind(1, id).run();
            statements_->deleteClient.fresh().bind(1, id).run();
            removed = std::move(record);
        }
    });
    return removed;
}

std::optional<Service::ClientRecord> SqliteStore::purgeQueue(const std::string& serverId,
                                                             const std::string& clientId) {
    std::optional<Service::ClientRecord> purged;
    const Service::ServedRequest reply;
    apply(reply, [&] {
        auto [record, id] = findRecord(serverId, clientId);
        if (id != 0) {
            statements_->dropQueue.fresh().bind(1, id).run();
            purged = std::move(record);
        }
    });
    return purged;
}

std::vector<Service::ClientRecord> SqliteStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<Service::ClientRecord> expired;
    const Service::ServedRequest reply;
    apply(reply, [&] {
        const std::int64_t now = nowMilliseconds();
        Statement stale(
            *database_,
            (clientRecords + "WHERE c.last_used < ?1 ORDER BY c.server_id, c.id").c_str());
        stale.bind(1, now - unused.count());
        std::vector<std::int64_t> ids;
        while (stale.step()) {
            expired.push_back(readRecord(stale, now));
            ids.push_back(stale.integer(0));
        }
        for (const std::int64_t id : ids) {
            statements_->dropQueue.fresh().bind(1, id).run();
            statements_->deleteClient.fresh().bind(1, id).run();
        }
    });
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Stores
