#ifndef VMQRV_STORES_SQLITESTORE_H
#define VMQRV_STORES_SQLITESTORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/Store.h"
#include "service/model/Limits.h"
#include "stores/StoreOptions.h"

namespace Velmora::Net::VmQuorvane::Stores {

class SqliteDatabase;

// The register and the queues in one SQLite file (WAL journal), held by one service process at
// a time through a lock on the file. One thread, the writer, owns the connection and serves the
// requests of every connection in turns. As the file's only writer it keeps an index of the
// file in memory (clients, members, last uses, the queue entries with their sizes, recorded
// answers; the event texts stay in the file), read at open, and decides every request from it.
// Each turn applies its writes in one transaction (group commit); when one of them fails the
// turn is rolled back and applied again with each request in a savepoint of its own, so that a
// failed one leaves nothing behind; with Sync::full other threads sync the
// journal after the commit and only then answer them, while the writer goes on. The turn then
// serves, from what is on disk, what writes nothing durable: getEvents (leases live only in
// memory) and releases. getSharedClients is answered on the caller's thread from the member
// lists on disk. Last uses and the deletion of answers out of the window are written at most a
// second late. Checkpoints run on a connection and thread of their own: the writer only copies
// what was written while one ran, so that the journal starts over and stays bounded. All
// limits are those of the file: there is one instance.
class SqliteStore : public Service::Store {
public:
    // Points where a test steps into the store's own threads; none are set in the service.
    struct Hooks {
        // A sync thread, before it syncs the journal: 0, or an errno that stands for the sync's
        // failure.
        std::function<int()> beforeSync;
        std::function<void()> fetchRead; // the writer, after a fetch read its events' texts
    };

    // Opens (or creates) the file. Throws std::runtime_error when it is held by another
    // process, cannot be opened, or carries a schema this build cannot use.
    SqliteStore(const std::string& path, const StoreOptions& options, const Service::Limits& limits,
                Service::ByteBudget& budget, Hooks hooks = {});
    ~SqliteStore() override;

    void registerClient(const Service::StoreRequest& request,
                        Service::ServedRequest& reply) override;
    void unregisterClient(const Service::StoreRequest& request,
                          Service::ServedRequest& reply) override;
    void getSharedClients(const Service::StoreRequest& request,
                          Service::ServedRequest& reply) override;
    void putEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) override;
    void getEvents(const Service::StoreRequest& request, Service::ServedRequest& reply) override;
    void acknowledge(const Service::Delivery& delivery) override;
    void release(const Service::Delivery& delivery) override;
    Service::Census census() override;
    std::vector<Service::ClientRecord> listClients(const std::string* serverId) override;
    std::optional<Service::ClientRecord> removeClient(const std::string& serverId,
                                                      const std::string& clientId) override;
    std::optional<Service::ClientRecord> purgeQueue(const std::string& serverId,
                                                    const std::string& clientId) override;
    std::vector<Service::ClientRecord> expireClients(std::chrono::milliseconds unused) override;

    // The schema version this build writes.
    static constexpr std::int64_t schemaVersion = 2;

private:
    struct Job;
    struct Statements;
    using Key = std::pair<std::string, std::string>; // server ID, client ID

    // One queue entry. lease: 0 free, else the lease that holds it.
    struct Entry {
        std::int64_t seq;
        std::int64_t text; // the shared text, 0 when the entry holds its own
        std::int64_t bytes;
        std::int64_t lease;
        std::int64_t turn; // the transaction that queued it
    };
    struct Client {
        std::int64_t id = 0;
        std::int64_t turn = 0;           // the transaction that registered it
        std::int64_t acknowledgedIn = 0; // the transaction of its latest acknowledgement
        std::string serverId;
        std::string clientId;
        std::int64_t lastUsed = 0;
        std::size_t queuedBytes = 0;
        std::deque<Entry> queue;
        std::map<std::int64_t, std::int64_t> leases; // lease -> deadline
    };
    struct Text {
        std::int64_t holders = 0;
        std::size_t size = 0;
    };
    struct Answer {
        std::int64_t seq;
        std::uint32_t requestId;
        std::uint64_t digest;
        std::int64_t recorded;
        std::string text;
    };

    // Serves a request by one of the two: `write` in the turn's transaction, answered once it is
    // on disk (a refusal in the reply rolls it back), or `read` after it, on what is on disk.
    // Waits for the answer; throws what the work, the commit or the sync threw.
    void apply(const Service::ServedRequest& reply, std::function<void()> read,
               std::function<void()> write);
    // The same without waiting.
    void post(std::function<void()> read, std::function<void()> write);
    void enqueue(const std::shared_ptr<Job>& job);
    void writeLoop();
    void turn(std::vector<std::shared_ptr<Job>>& batch, bool stopping);
    // Runs the writes in one transaction; false when the commit failed.
    bool transaction(const std::vector<std::shared_ptr<Job>>& writes, bool deferred);
    // After a write of the turn failed: rolls the turn back and applies its writes again, each
    // in a savepoint. False when the turn could not begin again.
    bool applyAgain(const std::vector<std::shared_ptr<Job>>& writes);
    void handOver(std::vector<std::shared_ptr<Job>> writes);
    void hold(const std::vector<std::shared_ptr<Job>>& held);
    // Syncs the journal after commits and answers their writes: the writer meanwhile goes on.
    // Runs on each of the sync threads.
    void syncLoop();
    static void finish(Job& job);
    // Copies the journal into the file while the writer goes on.
    void checkpointLoop();
    // After commits: asks for a checkpoint once the journal holds enough frames.
    void committed(int frames);
    // Before a transaction: once a checkpoint has run, copies the rest so that the journal
    // starts over.
    void finishCheckpoint();
    void openSchema(const StoreOptions& options);
    // Reads the index from the file; the leases of entries still there are kept, with
    // keepEnded those that the turn's acknowledgements ended too.
    void load(bool keepEnded = false);

    Client* find(const std::string& serverId, const std::string& clientId);
    // The client of the request, else a refusal in the reply. A read, which sees only what is
    // on disk, gives the last turn it sees: a client registered after it is not there yet.
    Client* registered(const Service::StoreRequest& request, Service::ServedRequest& reply,
                       std::int64_t seenTurn = std::numeric_limits<std::int64_t>::max());
    void touch(Client& client);
    std::string document(const std::string& serverId, const std::string* clientId) const;
    using MemberList = std::shared_ptr<const std::vector<std::string>>;
    // The member lists of the server IDs whose members changed in the turn; clears the marks.
    std::vector<std::pair<std::string, MemberList>> changedMemberLists();
    // Makes member lists the ones getSharedClients answers from; a null list: no members.
    void publish(const std::vector<std::pair<std::string, MemberList>>& lists, bool all);
    Service::ClientRecord record(const Client& client, std::int64_t now) const;
    // The recorded answer of a repeated request, into the reply; false when there is none.
    bool answeredBefore(const Service::StoreRequest& request, Service::ServedRequest& reply);
    void recordAnswer(const Service::StoreRequest& request, const Service::ServedRequest& reply);
    void expireAnswers(std::int64_t now);
    // Deletes the client's entries the test picks, and texts left without holders.
    void dropEntries(Client& client, const std::function<bool(const Entry&)>& picked);
    void dropClient(Client& client);
    // Last uses and the deletion of answers out of the window are written at most a second
    // late, with a transaction that is due anyway when there is one.
    void defer();
    bool deferredDue(bool stopping) const;
    void writeDeferred();

    const std::string path_;
    const Hooks hooks_;
    const Service::Limits& limits_;
    Service::ByteBudget& budget_;
    int lockDescriptor_ = -1;
    std::unique_ptr<SqliteDatabase> database_;
    std::unique_ptr<Statements> statements_;

    // The index, of the writer thread only.
    std::map<std::int64_t, Client> clients_; // by row ID: the order of registration
    std::map<Key, std::int64_t> ids_;
    std::map<std::string, std::vector<std::int64_t>> members_; // per server ID, in order
    std::unordered_map<std::int64_t, Text> texts_;
    std::size_t heldBytes_ = 0; // the texts, each once, and the bookkeeping of texts and entries
    std::map<Key, std::deque<Answer>> answers_;
    std::map<std::int64_t, Key> answerOrder_; // every recorded answer by its row
    std::set<std::int64_t> unwritten_;        // clients whose last use is not in the file yet
    std::vector<std::int64_t> answerDeletes_; // rows of answers no longer held
    std::set<std::string> changedMembers_;    // server IDs whose members the turn changed
    std::chrono::steady_clock::time_point deferredSince_;
    std::int64_t nextLease_ = 1;
    // The leases the turn's acknowledgements ended (client, lease, deadline) and their entries
    // (seq, lease): a turn applied again holds them again.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> endedLeases_;
    std::vector<std::pair<std::int64_t, std::int64_t>> endedEntries_;
    Job* serving_ = nullptr; // the job whose read runs
    bool stale_ = false;     // the index may differ from the file: read it again before serving

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<std::pair<Key, std::int64_t>> touches_; // last uses by getSharedClients

    // The members on disk, per server ID: getSharedClients answers from them on the caller's
    // thread.
    std::mutex durableMutex_;
    std::map<std::string, MemberList> durableMembers_;
    bool writerWaiting_ = false;
    bool stopping_ = false;
    std::thread writer_;

    // --store-sync full: SQLite commits without syncing, and these threads sync the journal
    // (every commit up to a turn at once) before the turn's writes are answered. Two syncs may
    // be under way: a commit need not wait for the end of a sync that began before it.
    const bool syncItself_;
    int journalDescriptor_ = -1;
    std::int64_t turn_ = 0;               // transactions begun, of the writer
    std::int64_t committedTurn_ = 0;      // the last one committed
    std::atomic<std::int64_t> synced_{0}; // the last turn whose commit is on disk
    std::mutex syncMutex_;
    std::condition_variable syncWake_;
    struct Committed {
        std::int64_t turn;
        std::vector<std::shared_ptr<Job>> writes;
        std::vector<std::pair<std::string, MemberList>> members; // changed in the turn
    };
    std::deque<Committed> unsynced_; // committed, not yet on disk, in order
    std::int64_t syncTarget_ = 0;    // the last turn a sync under way or done began after
    bool syncStopping_ = false;
    std::string syncFailure_; // the first failed sync: once set, nothing more is answered
    std::vector<std::thread> syncers_;

    // Checkpoints, on a connection of their own.
    std::unique_ptr<SqliteDatabase> checkpointDatabase_;
    bool checkpointAsked_ = false;          // of the writer: one is asked for or under way
    std::atomic<bool> checkpointed_{false}; // one has run: the writer copies the rest
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool checkpointWanted_ = false;
    bool checkpointStopping_ = false;
    std::thread checkpointer_;
};

} // namespace Velmora::Net::VmQuorvane::Stores

#endif
