#include "stores/SqliteStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include "service/model/EventText.h"
#include "service/model/Refusal.h"
#include "service/model/SharedClientsDocument.h"
#include "stores/SqliteDatabase.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {

namespace FailureCode = Wire::FailureCode;
namespace Refusal = Service::Refusal;
using Statement = SqliteDatabase::Statement;

namespace {

// Every queue entry refers to a shared text (stored once per put); from version 2 on the text of
// an event with one recipient is in its entry instead (body, text 0). The file holds no index
// beyond the row IDs and the clients' names: the service keeps the rest in memory, read at open.
const char* const schema = R"(
CREATE TABLE clients(id INTEGER PRIMARY KEY AUTOINCREMENT, server_id TEXT NOT NULL,
                     client_id TEXT NOT NULL, last_used INTEGER NOT NULL,
                     UNIQUE(server_id, client_id));
CREATE TABLE texts(id INTEGER PRIMARY KEY, bytes BLOB NOT NULL);
CREATE TABLE queue(seq INTEGER PRIMARY KEY, client INTEGER NOT NULL, text INTEGER NOT NULL,
                   bytes INTEGER NOT NULL);
)";

// What each schema version adds to the one before it, from version 2 on: a new store runs them
// all after the schema, an upgrade those its version lacks.
const char* const upgrades[] = {
    // 2: the answers of recent requests with an ID, per client, for their repeats; the text of an
    // event with one recipient in its queue entry.
    R"(
ALTER TABLE queue ADD COLUMN body BLOB;
CREATE TABLE requests(seq INTEGER PRIMARY KEY, server_id TEXT NOT NULL, client_id TEXT NOT NULL,
                      request_id INTEGER NOT NULL, digest INTEGER NOT NULL,
                      recorded INTEGER NOT NULL, answer BLOB NOT NULL);
)",
};

// Requests served in one turn at most: bounds the wait of the first of them.
constexpr std::size_t batchLimit = 512;
// Syncs of the journal under way at once at most: a disk completes two overlapping syncs in
// less time than one after the other.
constexpr int syncThreads = 2;
// The journal's frames (pages written) at which a checkpoint begins. Each checkpoint ends with
// the writer copying the last frames itself, with two syncs (some 4 ms under load with 16 KiB
// events): at four times SQLite's default that cost is spread over four times the puts. The
// journal then holds some 16 MiB before it starts over.
constexpr int checkpointFrames = 4000;
// Passes of a checkpoint at most, each copying what was written during the one before.
constexpr int checkpointPasses = 3;
// How long a last use or the deletion of an answer may wait for a transaction to carry it.
constexpr std::chrono::seconds lastUseDelay{1};

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t size64(std::size_t size) {
    return static_cast<std::int64_t>(size);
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
    std::function<void()> read;
    std::function<void()> write;
    const Service::ServedRequest* reply = nullptr; // a refusal in it rolls the write back
    bool waited = false;
    bool afterCommit = false; // set by the read: answer it once what is committed is on disk
    std::string failure;      // empty when the work and its commit succeeded
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
};

struct SqliteStore::Statements {
    explicit Statements(SqliteDatabase& db)
        : begin(db, "BEGIN IMMEDIATE"), beginRead(db, "BEGIN DEFERRED"), commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"), savepoint(db, "SAVEPOINT request"),
          releaseSavepoint(db, "RELEASE request"), rollbackSavepoint(db, "ROLLBACK TO request"),
          insertClient(db, "INSERT INTO clients(server_id, client_id, last_used) "
                           "VALUES(?1, ?2, ?3)"),
          touchClient(db, "UPDATE clients SET last_used = ?2 WHERE id = ?1"),
          deleteClient(db, "DELETE FROM clients WHERE id = ?1"),
          insertText(db, "INSERT INTO texts(bytes) VALUES(?1)"),
          readText(db, "SELECT bytes FROM texts WHERE id = ?1"),
          deleteText(db, "DELETE FROM texts WHERE id = ?1"),
          insertEntry(db, "INSERT INTO queue(client, text, bytes) VALUES(?1, ?2, ?3)"),
          insertInline(db, "INSERT INTO queue(client, text, bytes, body) VALUES(?1, 0, ?2, ?3)"),
          readInline(db, "SELECT body FROM queue WHERE seq = ?1"),
          deleteEntry(db, "DELETE FROM queue WHERE seq = ?1"),
          recordAnswer(db, "INSERT INTO requests(server_id, client_id, request_id, digest, "
                           "recorded, answer) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"),
          deleteAnswer(db, "DELETE FROM requests WHERE seq = ?1") {}

    Statement begin, beginRead, commit, rollback, savepoint, releaseSavepoint, rollbackSavepoint;
    Statement insertClient, touchClient, deleteClient, insertText, readText, deleteText,
        insertEntry, insertInline, readInline, deleteEntry, recordAnswer, deleteAnswer;
};

SqliteStore::SqliteStore(const std::string& path, const StoreOptions& options,
                         const Service::Limits& limits, Service::ByteBudget& budget, Hooks hooks)
    : path_(path), hooks_(std::move(hooks)), limits_(limits), budget_(budget),
      syncItself_(options.sync == StoreOptions::Sync::full) {
    // Never through a symbolic link in its place: another user who may write in the folder
    // could point it at a file of the service's user, which O_CREAT would even make.
    lockDescriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockDescriptor_ < 0) {
        throw std::runtime_error("sqlite store " + path + ": " +
                                 (errno == ELOOP
                                      ? std::string("it is a symbolic link; name the "
                                                    "file itself")
                                      : "cannot open: " + std::string(std::strerror(errno))));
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
        load();
        if (syncItself_) {
            journalDescriptor_ = ::open((path + "-wal").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (journalDescriptor_ < 0) {
                throw std::runtime_error("sqlite store " + path +
                                         ": cannot open its journal: " + std::strerror(errno));
            }
        }
        syncDirectory(path);
        checkpointDatabase_ = std::make_unique<SqliteDatabase>(path);
        // A checkpoint syncs the journal before it copies and the file after it.
        checkpointDatabase_->execute("PRAGMA synchronous = NORMAL");
        database_->onCommit([this](int frames) { committed(frames); });
    } catch (...) {
        if (journalDescriptor_ >= 0) {
            ::close(journalDescriptor_);
        }
        checkpointDatabase_.reset();
        statements_.reset();
        database_.reset();
        ::close(lockDescriptor_);
        throw;
    }
    checkpointer_ = std::thread([this] { checkpointLoop(); });
    if (syncItself_) {
        for (int syncer = 0; syncer < syncThreads; ++syncer) {
            syncers_.emplace_back([this] { syncLoop(); });
        }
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
    if (syncItself_) {
        {
            const std::lock_guard<std::mutex> lock(syncMutex_);
            syncStopping_ = true;
        }
        syncWake_.notify_all();
        for (std::thread& syncer : syncers_) {
            syncer.join();
        }
        ::close(journalDescriptor_);
    }
    {
        const std::lock_guard<std::mutex> lock(checkpointMutex_);
        checkpointStopping_ = true;
    }
    checkpointWake_.notify_all();
    checkpointer_.join();
    checkpointDatabase_.reset();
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
    // NORMAL syncs the journal before a checkpoint and the file after it; FULL adds a sync of
    // the journal at each commit, at which the connection's VFS writes the commit's frames at
    // once and leaves the sync to syncLoop, off the writer's path.
    db.execute("PRAGMA synchronous = FULL");
    // Savepoints' journals in memory; a page cache that holds the queue's recent pages.
    db.execute("PRAGMA temp_store = MEMORY");
    db.execute("PRAGMA cache_size = -16384");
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
}

void SqliteStore::load(bool keepEnded) {
    // The leases of this process (none at open: those of a previous run ended with it). An
    // acknowledgement whose deletion was not committed is lost: its events are queued again.
    std::map<std::int64_t, std::int64_t> leaseOf;
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> leasesOf;
    for (const auto& [id, client] : clients_) {
        for (const Entry& entry : client.queue) {
            leaseOf[entry.seq] = entry.lease;
        }
        leasesOf[id] = client.leases;
    }
    if (keepEnded) {
        for (const auto& [id, lease, deadline] : endedLeases_) {
            leasesOf[id][lease] = deadline;
        }
        for (const auto& [seq, lease] : endedEntries_) {
            leaseOf[seq] = lease;
        }
    }
    endedLeases_.clear();
    endedEntries_.clear();
    clients_.clear();
    ids_.clear();
    members_.clear();
    texts_.clear();
    heldBytes_ = 0;
    answers_.clear();
    answerOrder_.clear();
    unwritten_.clear();
    answerDeletes_.clear();
    SqliteDatabase& db = *database_;
    Statement clients(db, "SELECT id, server_id, client_id, last_used FROM clients ORDER BY id");
    while (clients.step()) {
        Client& client = clients_[clients.integer(0)];
        client.id = clients.integer(0);
        client.serverId = clients.text(1);
        client.clientId = clients.text(2);
        client.lastUsed = clients.integer(3);
        client.turn = committedTurn_;
        // An acknowledgement of a turn committed before the failure may not be synced yet: a
        // fetch waits for the sync of every committed turn.
        client.acknowledgedIn = committedTurn_;
        client.leases = leasesOf[client.id];
        ids_[{client.serverId, client.clientId}] = client.id;
        members_[client.serverId].push_back(client.id);
    }
    changedMembers_.clear();
    for (const auto& [serverId, members] : members_) {
        changedMembers_.insert(serverId);
    }
    publish(changedMemberLists(), true);
    Statement texts(db, "SELECT id, length(bytes) FROM texts");
    while (texts.step()) {
        Text& text = texts_[texts.integer(0)];
        text.size = static_cast<std::size_t>(texts.integer(1));
        heldBytes_ += text.size + Service::eventTextOverhead;
    }
    // text 0: the entry holds its text.
    Statement queue(db, "SELECT seq, client, text, bytes FROM queue ORDER BY seq");
    while (queue.step()) {
        const auto client = clients_.find(queue.integer(1));
        if (client == clients_.end()) {
            continue;
        }
        const auto lease = leaseOf.find(queue.integer(0));
        const std::int64_t text = queue.integer(2);
        const auto bytes = static_cast<std::size_t>(queue.integer(3));
        client->second.queue.push_back(
            Entry{queue.integer(0), text, queue.integer(3),
                  lease != leaseOf.end() && lease->second > 0 ? lease->second : 0, committedTurn_});
        client->second.queuedBytes += bytes;
        heldBytes_ += Service::queueEntryOverhead;
        if (text == 0) {
            heldBytes_ += bytes + Service::eventTextOverhead;
        } else {
            ++texts_[text].holders;
        }
    }
    Statement answers(db, "SELECT seq, server_id, client_id, request_id, digest, recorded, answer "
                          "FROM requests ORDER BY seq");
    while (answers.step()) {
        Key key{answers.text(1), answers.text(2)};
        answers_[key].push_back(Answer{
            answers.integer(0), static_cast<std::uint32_t>(answers.integer(3)),
            static_cast<std::uint64_t>(answers.integer(4)), answers.integer(5), answers.text(6)});
        answerOrder_.emplace(answers.integer(0), std::move(key));
    }
    // Answers beyond a client's latest ones whose deletion was not written yet.
    for (auto& [key, held] : answers_) {
        while (held.size() > limits_.recordedRequests) {
            defer();
            answerDeletes_.push_back(held.front().seq);
            answerOrder_.erase(held.front().seq);
            held.pop_front();
        }
    }
}

void SqliteStore::apply(const Service::ServedRequest& reply, std::function<void()> read,
                        std::function<void()> write) {
    auto job = std::make_shared<Job>();
    job->read = std::move(read);
    job->write = std::move(write);
    job->reply = &reply;
    job->waited = true;
    enqueue(job);
    std::unique_lock<std::mutex> lock(job->mutex);
    job->ready.wait(lock, [&] { return job->done; });
    if (!job->failure.empty()) {
        throw std::runtime_error(job->failure);
    }
}

void SqliteStore::post(std::function<void()> read, std::function<void()> write) {
    auto job = std::make_shared<Job>();
    job->read = std::move(read);
    job->write = std::move(write);
    enqueue(job);
}

void SqliteStore::enqueue(const std::shared_ptr<Job>& job) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
        wake = writerWaiting_;
        writerWaiting_ = false;
    }
    if (wake) {
        wake_.notify_one();
    }
}

// Wakes the one thread that waits for the job, if one does.
void SqliteStore::finish(Job& job) {
    if (!job.waited) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(job.mutex);
        job.done = true;
    }
    job.ready.notify_one();
}

void SqliteStore::writeLoop() {
    std::vector<std::shared_ptr<Job>> batch;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (jobs_.empty() && touches_.empty() && !stopping_) {
                writerWaiting_ = true;
                if (unwritten_.empty() && answerDeletes_.empty()) {
                    wake_.wait(lock);
                } else if (wake_.wait_until(lock, deferredSince_ + lastUseDelay) ==
                           std::cv_status::timeout) {
                    writerWaiting_ = false;
                    break;
                }
            }
            writerWaiting_ = false;
            stopping = stopping_ && jobs_.empty();
            for (const auto& [key, when] : touches_) {
                if (Client* client = find(key.first, key.second)) {
                    client->lastUsed = std::max(client->lastUsed, when);
                    defer();
                    unwritten_.insert(client->id);
                }
            }
            touches_.clear();
            while (!jobs_.empty() && batch.size() < batchLimit) {
                batch.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
        }
        turn(batch, stopping);
        batch.clear();
        if (stopping) {
            return;
        }
    }
}

// One turn: the jobs' reads in order on the committed state, answered at once when they write
// nothing; then their writes in one transaction, answered after its commit.
void SqliteStore::turn(std::vector<std::shared_ptr<Job>>& batch, bool stopping) {
    if (syncItself_) {
        std::string failure;
        {
            const std::lock_guard<std::mutex> lock(syncMutex_);
            failure = syncFailure_;
        }
        if (!failure.empty()) {
            for (const std::shared_ptr<Job>& job : batch) {
                job->failure = failure;
                finish(*job);
            }
            return;
        }
    }
    if (stale_) {
        try {
            load();
            stale_ = false;
        } catch (const std::exception& failure) {
            for (const std::shared_ptr<Job>& job : batch) {
                job->failure = failure.what();
                finish(*job);
            }
            return;
        }
    }
    std::vector<std::shared_ptr<Job>> writes;
    std::vector<std::shared_ptr<Job>> reads;
    for (const std::shared_ptr<Job>& job : batch) {
        (job->write ? writes : reads).push_back(job);
    }
    // The writes first, so that their sync begins as early as it can.
    const bool due = deferredDue(stopping);
    if (!writes.empty() || due) {
        if (transaction(writes, due)) {
            handOver(std::move(writes));
        } else {
            for (const std::shared_ptr<Job>& job : writes) {
                finish(*job);
            }
        }
    }
    if (reads.empty()) {
        return;
    }
    // The reads of the turn in one read transaction: SQLite takes and drops its locks on the
    // journal's index once, not at every statement.
    Statements& s = *statements_;
    bool reading = false;
    try {
        s.beginRead.fresh().run();
        reading = true;
    } catch (const std::exception&) {
        // Each read then runs on its own.
    }
    std::vector<std::shared_ptr<Job>> held;
    for (const std::shared_ptr<Job>& job : reads) {
        try {
            serving_ = job.get();
            job->read();
        } catch (const std::exception& failure) {
            job->failure = failure.what();
        }
        if (job->afterCommit && job->failure.empty()) {
            held.push_back(job);
        } else {
            finish(*job);
        }
    }
    if (reading) {
        try {
            s.commit.fresh().run();
        } catch (const std::exception&) {
            s.rollback.fresh().run();
        }
    }
    hold(held);
}

// The writes of a committed turn, answered once it is on disk.
void SqliteStore::handOver(std::vector<std::shared_ptr<Job>> writes) {
    std::vector<std::pair<std::string, MemberList>> members = changedMemberLists();
    if (!syncItself_) {
        synced_ = turn_;
        publish(members, false);
        for (const std::shared_ptr<Job>& job : writes) {
            finish(*job);
        }
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(syncMutex_);
        unsynced_.push_back(Committed{turn_, std::move(writes), std::move(members)});
    }
    syncWake_.notify_one();
}

// Answers that wait for what is committed to be on disk: they go with the latest turn not yet
// synced, answered by a sync that began after every commit before it; at once when every turn
// is synced.
void SqliteStore::hold(const std::vector<std::shared_ptr<Job>>& held) {
    if (held.empty()) {
        return;
    }
    if (syncItself_) {
        const std::lock_guard<std::mutex> lock(syncMutex_);
        if (!unsynced_.empty()) {
            std::vector<std::shared_ptr<Job>>& writes = unsynced_.back().writes;
            writes.insert(writes.end(), held.begin(), held.end());
            return;
        }
    }
    for (const std::shared_ptr<Job>& job : held) {
        finish(*job);
    }
}

std::vector<std::pair<std::string, SqliteStore::MemberList>> SqliteStore::changedMemberLists() {
    std::vector<std::pair<std::string, MemberList>> lists;
    for (const std::string& serverId : changedMembers_) {
        const auto members = members_.find(serverId);
        if (members == members_.end()) {
            lists.emplace_back(serverId, nullptr);
            continue;
        }
        auto ids = std::make_shared<std::vector<std::string>>();
        for (const std::int64_t id : members->second) {
            ids->push_back(clients_.at(id).clientId);
        }
        lists.emplace_back(serverId, std::move(ids));
    }
    changedMembers_.clear();
    return lists;
}

void SqliteStore::publish(const std::vector<std::pair<std::string, MemberList>>& lists, bool all) {
    const std::lock_guard<std::mutex> lock(durableMutex_);
    if (all) {
        durableMembers_.clear();
    }
    for (const auto& [serverId, members] : lists) {
        if (members) {
            durableMembers_[serverId] = members;
        } else {
            durableMembers_.erase(serverId);
        }
    }
}

// One sync of the journal makes every commit before it durable: it answers the writes of all
// the turns committed by then, those that a sync under way began for included. A sync begins for
// the latest commit that no sync under way began after.
void SqliteStore::syncLoop() {
    std::unique_lock<std::mutex> lock(syncMutex_);
    for (;;) {
        syncWake_.wait(lock, [&] {
            return syncStopping_ || (!unsynced_.empty() && unsynced_.back().turn > syncTarget_);
        });
        if (unsynced_.empty() || unsynced_.back().turn <= syncTarget_) {
            return;
        }
        const std::int64_t target = unsynced_.back().turn;
        syncTarget_ = target;
        lock.unlock();
        int error = hooks_.beforeSync ? hooks_.beforeSync() : 0;
        if (error == 0 && ::fdatasync(journalDescriptor_) != 0) {
            error = errno;
        }
        lock.lock();
        // After a failed sync the system may have dropped the journal's unwritten pages: what a
        // later sync reports as on disk may follow a gap that recovery stops at. Nothing more is
        // answered, so that nothing is acknowledged that a restart could lose.
        if (error != 0 && syncFailure_.empty()) {
            syncFailure_ = "sqlite store " + path_ +
                           ": cannot sync its journal: " + std::strerror(error) +
                           "; it answers nothing more until quorvane-service is restarted";
        }
        const std::string failure = syncFailure_;
        if (failure.empty()) {
            synced_ = std::max(synced_.load(), target);
        }
        std::vector<std::shared_ptr<Job>> answered;
        while (!unsynced_.empty() && unsynced_.front().turn <= target) {
            Committed& committed = unsynced_.front();
            publish(committed.members, false);
            answered.insert(answered.end(), committed.writes.begin(), committed.writes.end());
            unsynced_.pop_front();
        }
        lock.unlock();
        for (const std::shared_ptr<Job>& job : answered) {
            if (!failure.empty() && job->failure.empty()) {
                job->failure = failure;
            }
            finish(*job);
        }
        lock.lock();
    }
}

void SqliteStore::committed(int frames) {
    if (frames < checkpointFrames || checkpointAsked_) {
        return;
    }
    checkpointAsked_ = true;
    {
        const std::lock_guard<std::mutex> lock(checkpointMutex_);
        checkpointWanted_ = true;
    }
    checkpointWake_.notify_one();
}

// Each pass copies what the writer wrote during the one before; the writer copies the rest.
void SqliteStore::checkpointLoop() {
    std::unique_lock<std::mutex> lock(checkpointMutex_);
    for (;;) {
        checkpointWake_.wait(lock, [&] { return checkpointStopping_ || checkpointWanted_; });
        if (checkpointStopping_) {
            return;
        }
        checkpointWanted_ = false;
        lock.unlock();
        try {
            for (int pass = 0; pass < checkpointPasses; ++pass) {
                if (checkpointDatabase_->checkpoint()) {
                    break;
                }
            }
        } catch (const std::exception&) {
            // The writer's own checkpoint below copies what is left.
        }
        checkpointed_ = true;
        lock.lock();
    }
}

// The journal starts over at the first write after a checkpoint that copied all of it, and
// only then: under steady writes only the writer, between two transactions, can copy the last
// frames. The journal's descriptor of syncLoop stays valid: the file is written over from its
// start, not replaced.
void SqliteStore::finishCheckpoint() {
    if (!checkpointed_.exchange(false)) {
        return;
    }
    try {
        database_->checkpoint();
    } catch (const std::exception&) {
        // The next commit over the bound asks for another checkpoint.
    }
    checkpointAsked_ = false;
}

// Applies the writes in one transaction; when one throws, the turn is applied again with each
// write in a savepoint, and the one that throws again is rolled back alone. When the commit
// fails, every write of the turn fails with nothing applied. After a failure the index is read
// again from the file, which holds what was committed.
bool SqliteStore::transaction(const std::vector<std::shared_ptr<Job>>& writes, bool deferred) {
    Statements& s = *statements_;
    finishCheckpoint();
    try {
        s.begin.fresh().run();
    } catch (const std::exception& failure) {
        for (const auto& job : writes) {
            job->failure = failure.what();
        }
        return false;
    }
    ++turn_;
    endedLeases_.clear();
    endedEntries_.clear();
    // Without savepoints: a write that throws, or refuses after it wrote, has the turn applied
    // again.
    bool whole = true;
    for (const auto& job : writes) {
        const std::int64_t before = database_->changes();
        try {
            job->write();
            whole =
                job->reply == nullptr || job->reply->code == 0 || database_->changes() == before;
        } catch (const std::exception&) {
            whole = false;
        }
        if (!whole) {
            break;
        }
    }
    if (!whole && !applyAgain(writes)) {
        return false;
    }
    bool committed = true;
    try {
        expireAnswers(nowMilliseconds());
        if (deferred) {
            writeDeferred();
        }
        s.commit.fresh().run();
        committedTurn_ = turn_;
    } catch (const std::exception& failure) {
        committed = false;
        try {
            s.rollback.fresh().run();
        } catch (const std::exception&) {
            // SQLite has rolled back already.
        }
        for (const auto& job : writes) {
            job->failure = failure.what();
        }
        stale_ = true;
    }
    if (stale_) {
        try {
            load();
            stale_ = false;
        } catch (const std::exception&) {
            // The file cannot be read now: the next turn tries again before it serves anything.
        }
    }
    return committed;
}

// The index is read again as the file holds it before the turn, with the leases the turn's
// acknowledgements ended: applied again they end them again.
bool SqliteStore::applyAgain(const std::vector<std::shared_ptr<Job>>& writes) {
    Statements& s = *statements_;
    try {
        s.rollback.fresh().run();
    } catch (const std::exception&) {
        // SQLite has rolled back already.
    }
    try {
        load(true);
        s.begin.fresh().run();
    } catch (const std::exception& failure) {
        for (const auto& job : writes) {
            job->failure = failure.what();
        }
        stale_ = true;
        return false;
    }
    for (const auto& job : writes) {
        try {
            s.savepoint.fresh().run();
            job->write();
            if (job->reply != nullptr && job->reply->code != 0) {
                s.rollbackSavepoint.fresh().run();
            }
            s.releaseSavepoint.fresh().run();
        } catch (const std::exception& failure) {
            job->failure = failure.what();
            stale_ = true;
            try {
                s.rollbackSavepoint.fresh().run();
                s.releaseSavepoint.fresh().run();
            } catch (const std::exception&) {
                // The transaction itself is lost; the commit below fails and says so.
            }
        }
    }
    return true;
}

SqliteStore::Client* SqliteStore::find(const std::string& serverId, const std::string& clientId) {
    const auto id = ids_.find(Key{serverId, clientId});
    return id != ids_.end() ? &clients_.at(id->second) : nullptr;
}

SqliteStore::Client* SqliteStore::registered(const Service::StoreRequest& request,
                                             Service::ServedRequest& reply, std::int64_t seenTurn) {
    Client* client = find(request.serverId, request.clientId);
    if (client != nullptr && client->turn > seenTurn) {
        client = nullptr;
    }
    if (client == nullptr) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
    }
    return client;
}

void SqliteStore::touch(Client& client) {
    client.lastUsed = nowMilliseconds();
    defer();
    unwritten_.insert(client.id);
}

void SqliteStore::defer() {
    if (unwritten_.empty() && answerDeletes_.empty()) {
        deferredSince_ = std::chrono::steady_clock::now();
    }
}

bool SqliteStore::deferredDue(bool stopping) const {
    return (!unwritten_.empty() || !answerDeletes_.empty()) &&
           (stopping || std::chrono::steady_clock::now() - deferredSince_ >= lastUseDelay);
}

void SqliteStore::writeDeferred() {
    for (const std::int64_t id : unwritten_) {
        const auto client = clients_.find(id);
        if (client != clients_.end()) {
            statements_->touchClient.fresh().bind(1, id).bind(2, client->second.lastUsed).run();
        }
    }
    unwritten_.clear();
    for (const std::int64_t seq : answerDeletes_) {
        statements_->deleteAnswer.fresh().bind(1, seq).run();
    }
    answerDeletes_.clear();
}

std::string SqliteStore::document(const std::string& serverId, const std::string* clientId) const {
    std::vector<std::string> order;
    const auto members = members_.find(serverId);
    if (members != members_.end()) {
        order.reserve(members->second.size());
        for (const std::int64_t id : members->second) {
            order.push_back(clients_.at(id).clientId);
        }
    }
    return Service::writeSharedClientsDocument(order, clientId);
}

Service::ClientRecord SqliteStore::record(const Client& client, std::int64_t now) const {
    return Service::ClientRecord{client.serverId,    client.clientId, client.queue.size(),
                                 client.queuedBytes, client.lastUsed, now - client.lastUsed};
}

bool SqliteStore::answeredBefore(const Service::StoreRequest& request,
                                 Service::ServedRequest& reply) {
    if (request.requestId == 0) {
        return false;
    }
    const auto answers = answers_.find(Key{request.serverId, request.clientId});
    if (answers == answers_.end()) {
        return false;
    }
    const std::int64_t oldest = nowMilliseconds() - limits_.recordedRequestAge.count();
    for (const Answer& answer : answers->second) {
        if (answer.requestId == request.requestId && answer.digest == request.requestDigest &&
            answer.recorded > oldest) {
            reply.text = answer.text;
            return true;
        }
    }
    return false;
}

// The answer of an applied request with an ID; the client keeps its latest recordedRequests.
void SqliteStore::recordAnswer(const Service::StoreRequest& request,
                               const Service::ServedRequest& reply) {
    if (request.requestId == 0 || limits_.recordedRequests == 0) {
        return;
    }
    Statements& s = *statements_;
    const std::int64_t now = nowMilliseconds();
    s.recordAnswer.fresh()
        .bind(1, request.serverId)
        .bind(2, request.clientId)
        .bind(3, std::int64_t{request.requestId})
        .bind(4, static_cast<std::int64_t>(request.requestDigest))
        .bind(5, now)
        .blob(6, reply.text)
        .run();
    const std::int64_t seq = database_->lastRowId();
    std::deque<Answer>& answers = answers_[Key{request.serverId, request.clientId}];
    while (answers.size() >= limits_.recordedRequests) {
        defer();
        answerDeletes_.push_back(answers.front().seq);
        answerOrder_.erase(answers.front().seq);
        answers.pop_front();
    }
    answers.push_back(
        Answer{seq, request.requestId, request.requestDigest, now, std::string(reply.text)});
    answerOrder_.emplace(seq, Key{request.serverId, request.clientId});
}

// Answers older than the window go, those of every client, oldest first.
void SqliteStore::expireAnswers(std::int64_t now) {
    const std::int64_t oldest = now - limits_.recordedRequestAge.count();
    while (!answerOrder_.empty()) {
        const auto first = answerOrder_.begin();
        const auto answers = answers_.find(first->second);
        if (answers->second.front().recorded > oldest) {
            return;
        }
        defer();
        answerDeletes_.push_back(first->first);
        answers->second.pop_front();
        if (answers->second.empty()) {
            answers_.erase(answers);
        }
        answerOrder_.erase(first);
    }
}

void SqliteStore::dropEntries(Client& client, const std::function<bool(const Entry&)>& picked) {
    Statements& s = *statements_;
    std::unordered_map<std::int64_t, std::int64_t> released;
    for (const Entry& entry : client.queue) {
        if (!picked(entry)) {
            continue;
        }
        s.deleteEntry.fresh().bind(1, entry.seq).run();
        if (entry.text == 0) {
            heldBytes_ -= static_cast<std::size_t>(entry.bytes) + Service::eventTextOverhead +
                          Service::queueEntryOverhead;
        } else {
            ++released[entry.text];
        }
    }
    for (const auto& [text, count] : released) {
        if (texts_.at(text).holders == count) {
            s.deleteText.fresh().bind(1, text).run();
        }
    }
    for (const auto& [text, count] : released) {
        Text& held = texts_.at(text);
        held.holders -= count;
        heldBytes_ -= static_cast<std::size_t>(count) * Service::queueEntryOverhead;
        if (held.holders == 0) {
            heldBytes_ -= held.size + Service::eventTextOverhead;
            texts_.erase(text);
        }
    }
    for (const Entry& entry : client.queue) {
        if (picked(entry)) {
            client.queuedBytes -= static_cast<std::size_t>(entry.bytes);
        }
    }
    client.queue.erase(std::remove_if(client.queue.begin(), client.queue.end(), picked),
                       client.queue.end());
    if (client.queue.empty()) {
        client.leases.clear();
    }
}

void SqliteStore::dropClient(Client& client) {
    dropEntries(client, [](const Entry&) { return true; });
    statements_->deleteClient.fresh().bind(1, client.id).run();
    const std::int64_t id = client.id;
    std::vector<std::int64_t>& members = members_.at(client.serverId);
    members.erase(std::find(members.begin(), members.end(), id));
    if (members.empty()) {
        members_.erase(client.serverId);
    }
    changedMembers_.insert(client.serverId);
    ids_.erase(Key{client.serverId, client.clientId});
    unwritten_.erase(id);
    clients_.erase(id);
}

void SqliteStore::registerClient(const Service::StoreRequest& request,
                                 Service::ServedRequest& reply) {
    apply(reply, {}, [&] {
        if (answeredBefore(request, reply)) {
            return;
        }
        if (Client* client = find(request.serverId, request.clientId)) {
            touch(*client);
        } else {
            if (clients_.size() >= limits_.maxClients) {
                reply.fail(
                    FailureCode::overLimit,
                    Refusal::clientLimit(request.serverId, request.clientId, limits_.maxClients));
                return;
            }
            const std::int64_t now = nowMilliseconds();
            statements_->insertClient.fresh()
                .bind(1, request.serverId)
                .bind(2, request.clientId)
                .bind(3, now)
                .run();
            const std::int64_t id = database_->lastRowId();
            Client& added = clients_[id];
            added.id = id;
            added.serverId = request.serverId;
            added.clientId = request.clientId;
            added.lastUsed = now;
            added.turn = turn_;
            ids_[Key{request.serverId, request.clientId}] = id;
            members_[request.serverId].push_back(id);
            changedMembers_.insert(request.serverId);
        }
        reply.text = document(request.serverId, &request.clientId);
        recordAnswer(request, reply);
    });
}

void SqliteStore::unregisterClient(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    apply(reply, {}, [&] {
        if (answeredBefore(request, reply)) {
            return;
        }
        Client* client = registered(request, reply);
        if (client == nullptr) {
            return;
        }
        dropClient(*client);
        reply.text = document(request.serverId, &request.clientId);
        recordAnswer(request, reply);
    });
}

void SqliteStore::getSharedClients(const Service::StoreRequest& request,
                                   Service::ServedRequest& reply) {
    MemberList members;
    {
        const std::lock_guard<std::mutex> lock(durableMutex_);
        const auto found = durableMembers_.find(request.serverId);
        if (found != durableMembers_.end()) {
            members = found->second;
        }
    }
    if (!members ||
        std::find(members->begin(), members->end(), request.clientId) == members->end()) {
        reply.fail(FailureCode::requestRefused,
                   Refusal::notRegistered(request.serverId, request.clientId));
        return;
    }
    reply.text = Service::writeSharedClientsDocument(*members, &request.clientId);
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        touches_.emplace_back(Key{request.serverId, request.clientId}, nowMilliseconds());
        wake = writerWaiting_;
        writerWaiting_ = false;
    }
    if (wake) {
        wake_.notify_one();
    }
}

void SqliteStore::putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    apply(reply, {}, [&] {
        Statements& s = *statements_;
        if (answeredBefore(request, reply)) {
            return;
        }
        Client* sender = registered(request, reply);
        if (sender == nullptr) {
            return;
        }
        const std::size_t size = request.body.size();
        std::vector<Client*> recipients;
        std::vector<std::string> order;
        for (const std::int64_t id : members_.at(request.serverId)) {
            Client& member = clients_.at(id);
            order.push_back(member.clientId);
            if (&member == sender) {
                continue;
            }
            if (member.queuedBytes + size > limits_.maxQueuedBytes) {
                reply.fail(FailureCode::overLimit,
                           Refusal::fullQueue(request.serverId, member.clientId, member.queuedBytes,
                                              size, limits_.maxQueuedBytes));
                return;
            }
            recipients.push_back(&member);
        }
        if (size != 0 && !recipients.empty()) {
            // The index's bookkeeping counts as in the memory store: many tiny events cannot
            // hold more memory than the bound allows.
            const std::size_t needed =
                size + Service::eventTextOverhead + recipients.size() * Service::queueEntryOverhead;
            if (needed > limits_.maxTotalQueuedBytes ||
                heldBytes_ > limits_.maxTotalQueuedBytes - needed) {
                reply.fail(FailureCode::overLimit,
                           Refusal::totalBound(size, limits_.maxTotalQueuedBytes));
                return;
            }
            // One recipient: the text in its entry, one row instead of two.
            std::int64_t text = 0;
            if (recipients.size() > 1) {
                s.insertText.fresh().blob(1, request.body).run();
                text = database_->lastRowId();
            }
            std::vector<std::int64_t> seqs;
            for (const Client* recipient : recipients) {
                if (text == 0) {
                    s.insertInline.fresh()
                        .bind(1, recipient->id)
                        .bind(2, size64(size))
                        .blob(3, request.body)
                        .run();
                } else {
                    s.insertEntry.fresh()
                        .bind(1, recipient->id)
                        .bind(2, text)
                        .bind(3, size64(size))
                        .run();
                }
                seqs.push_back(database_->lastRowId());
            }
            if (text != 0) {
                texts_[text] = Text{size64(recipients.size()), size};
            }
            heldBytes_ += needed;
            for (std::size_t i = 0; i < recipients.size(); ++i) {
                recipients[i]->queue.push_back(Entry{seqs[i], text, size64(size), 0, turn_});
                recipients[i]->queuedBytes += size;
            }
        }
        touch(*sender);
        reply.text = Service::writeSharedClientsDocument(order, &request.clientId);
        recordAnswer(request, reply);
    });
}

// Served from what is on disk: the lease lives in memory only. An answer with events that
// follows an acknowledgement of the client whose deletion is not yet on disk waits for it, so
// that events acknowledged before a later answer never come again, power loss included (an
// empty answer shows nothing of it and goes at once).
//
// The sync threads move the synced turn while a fetch runs, so the fetch reads it once and
// decides everything from that reading; and it leases exactly the entries whose texts it read.
// An acknowledgement drops the entries of its lease: those of its answer and no others. (An
// entry whose turn became synced between two readings was once leased without being in the
// answer, and its acknowledgement deleted an event nobody had received.)
void SqliteStore::getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) {
    apply(reply,
          [&] {
              const std::int64_t synced = synced_.load();
              Client* client = registered(request, reply, synced);
              if (client == nullptr) {
                  return;
              }
              touch(*client);
              const std::int64_t now = nowMilliseconds();
              for (auto lease = client->leases.begin(); lease != client->leases.end();) {
                  if (lease->second > now) {
                      ++lease;
                      continue;
                  }
                  for (Entry& entry : client->queue) {
                      if (entry.lease == lease->first) {
                          entry.lease = 0;
                      }
                  }
                  lease = client->leases.erase(lease);
              }
              std::vector<Service::EventRef> events;
              std::vector<Entry*> answered; // the entries of the events, in the same order
              for (Entry& entry : client->queue) {
                  if (entry.lease != 0 || entry.turn > synced) {
                      continue;
                  }
                  Statement& text = entry.text == 0 ? statements_->readInline.fresh()
                                                    : statements_->readText.fresh();
                  text.bind(1, entry.text == 0 ? entry.seq : entry.text);
                  if (!text.step()) {
                      text.fresh();
                      throw std::runtime_error("sqlite store " + path_ +
                                               ": a queued event's text is missing");
                  }
                  events.push_back(std::make_shared<const Service::EventText>(
                      text.text(0), Service::ByteCharge(budget_)));
                  text.fresh();
                  answered.push_back(&entry);
              }
              if (hooks_.fetchRead) {
                  hooks_.fetchRead();
              }
              if (events.empty()) {
                  return;
              }
              serving_->afterCommit = client->acknowledgedIn > synced;
              const std::int64_t lease = nextLease_++;
              for (Entry* entry : answered) {
                  entry->lease = lease;
              }
              client->leases[lease] = now + limits_.deliveryLease.count();
              reply.events = std::move(events);
              reply.delivery = Service::Delivery{nullptr, request.serverId, request.clientId,
                                                 static_cast<std::uint64_t>(client->id),
                                                 static_cast<std::uint64_t>(lease)};
          },
          {});
}

// Acknowledgements and releases get no answer: they are served in the next turn without being
// waited for, in the order they came. An acknowledgement takes the events out of every fetch at
// once and deletes them in the turn's transaction.
void SqliteStore::acknowledge(const Service::Delivery& delivery) {
    const auto id = size64(delivery.generation);
    const auto lease = size64(delivery.lease);
    post({}, [this, id, lease] {
        const auto client = clients_.find(id);
        if (client == clients_.end()) {
            return;
        }
        const auto held = client->second.leases.find(lease);
        if (held == client->second.leases.end()) {
            return;
        }
        endedLeases_.emplace_back(id, lease, held->second);
        client->second.leases.erase(held);
        for (const Entry& entry : client->second.queue) {
            if (entry.lease == lease) {
                endedEntries_.emplace_back(entry.seq, lease);
            }
        }
        dropEntries(client->second, [lease](const Entry& entry) { return entry.lease == lease; });
        client->second.acknowledgedIn = turn_;
    });
}

void SqliteStore::release(const Service::Delivery& delivery) {
    const auto id = size64(delivery.generation);
    const auto lease = size64(delivery.lease);
    post(
        [this, id, lease] {
            const auto client = clients_.find(id);
            if (client == clients_.end() || client->second.leases.erase(lease) == 0) {
                return;
            }
            for (Entry& entry : client->second.queue) {
                if (entry.lease == lease) {
                    entry.lease = 0;
                }
            }
        },
        {});
}

Service::Census SqliteStore::census() {
    Service::Census census;
    const Service::ServedRequest reply;
    apply(reply,
          [&] {
              census.serverIds = members_.size();
              census.clients = clients_.size();
              for (const auto& [id, client] : clients_) {
                  census.queuedEvents += client.queue.size();
                  census.queuedEventBytes += client.queuedBytes;
              }
          },
          {});
    return census;
}

std::vector<Service::ClientRecord> SqliteStore::listClients(const std::string* serverId) {
    std::vector<Service::ClientRecord> records;
    const Service::ServedRequest reply;
    apply(reply,
          [&] {
              const std::int64_t now = nowMilliseconds();
              for (const auto& [server, members] : members_) {
                  if (serverId != nullptr && server != *serverId) {
                      continue;
                  }
                  for (const std::int64_t id : members) {
                      records.push_back(record(clients_.at(id), now));
                  }
              }
          },
          {});
    return records;
}

std::optional<Service::ClientRecord> SqliteStore::removeClient(const std::string& serverId,
                                                               const std::string& clientId) {
    std::optional<Service::ClientRecord> removed;
    const Service::ServedRequest reply;
    apply(reply, {}, [&] {
        if (Client* client = find(serverId, clientId)) {
            removed = record(*client, nowMilliseconds());
            dropClient(*client);
        }
    });
    return removed;
}

std::optional<Service::ClientRecord> SqliteStore::purgeQueue(const std::string& serverId,
                                                             const std::string& clientId) {
    std::optional<Service::ClientRecord> purged;
    const Service::ServedRequest reply;
    apply(reply, {}, [&] {
        if (Client* client = find(serverId, clientId)) {
            purged = record(*client, nowMilliseconds());
            dropEntries(*client, [](const Entry&) { return true; });
        }
    });
    return purged;
}

std::vector<Service::ClientRecord> SqliteStore::expireClients(std::chrono::milliseconds unused) {
    std::vector<Service::ClientRecord> expired;
    const Service::ServedRequest reply;
    apply(reply, {}, [&] {
        const std::int64_t now = nowMilliseconds();
        std::vector<std::int64_t> ids;
        for (const auto& [server, members] : members_) {
            for (const std::int64_t id : members) {
                const Client& client = clients_.at(id);
                if (client.lastUsed < now - unused.count()) {
                    expired.push_back(record(client, now));
                    ids.push_back(id);
                }
            }
        }
        for (const std::int64_t id : ids) {
            dropClient(clients_.at(id));
        }
    });
    return expired;
}

} // namespace Velmora::Net::VmQuorvane::Stores
