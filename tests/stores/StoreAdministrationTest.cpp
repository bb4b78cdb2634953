// What an operator sees and clears in every store: the clients with their queues and last use,
// a client removed, a queue purged, clients expired once unused for long enough. The same
// cases run against memory, a SQLite file and a PostgreSQL database.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "service/ServiceCore.h"
#include "service/model/SharedClientsDocument.h"
#include "stores/StoreOptions.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/TempDir.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {
namespace {

namespace FailureCode = Wire::FailureCode;
using Service::ClientRecord;
using Service::GroupCache;
using Service::Limits;
using Service::ServedRequest;
using Service::ServiceCore;
using Testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Kind { memory, sqlite, postgresql };

std::int64_t wallMilliseconds() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A record as the tests compare it: IDs and queue, not the times.
struct Held {
    std::string serverId;
    std::string clientId;
    std::size_t events;
    std::size_t bytes;

    bool operator==(const Held& other) const {
        return serverId == other.serverId && clientId == other.clientId && events == other.events &&
               bytes == other.bytes;
    }
};

void PrintTo(const Held& held, std::ostream* out) {
    *out << held.serverId << "/" << held.clientId << " " << held.events << " events, " << held.bytes
         << " bytes";
}

std::vector<Held> held(const std::vector<ClientRecord>& records) {
    std::vector<Held> list;
    for (const ClientRecord& record : records) {
        list.push_back({record.serverId, record.clientId, record.queuedEvents, record.queuedBytes});
    }
    return list;
}

std::optional<Held> held(const std::optional<ClientRecord>& record) {
    if (!record) {
        return std::nullopt;
    }
    return held(std::vector<ClientRecord>{*record}).front();
}

Limits withLimits(std::size_t maxClients, std::size_t maxQueued) {
    Limits limits;
    limits.maxClients = maxClients;
    limits.maxQueuedBytes = maxQueued;
    return limits;
}

class StoreAdministrationTest : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        switch (GetParam()) {
        case Kind::memory:
            choice_ = "memory";
            break;
        case Kind::sqlite:
            choice_ = "sqlite:" + folder_.path() + "/store.db";
            break;
        case Kind::postgresql:
            if (const auto reason = Testing::PostgresServer::missing()) {
                GTEST_SKIP() << *reason;
            }
            choice_ = "postgresql:" + Testing::sharedPostgresServer().createDatabase();
            break;
        }
        open(Limits{});
    }

    void open(const Limits& limits) {
        cache_.group.reset(); // a group of the memory store gives its bytes back to its core
        core_.reset();
        core_ = std::make_unique<ServiceCore>(limits, chooseStore(choice_, {}));
    }

    // A request of client "SERVER/CLIENT".
    ServedRequest call(const std::string& operation, const std::string& client,
                       const std::string& body = "") {
        const std::size_t slash = client.find('/');
        const std::string block =
            "Client-ID=" + client.substr(slash + 1) + "\r\nOperation-Name=" + operation +
            "\r\nServer-ID=" + client.substr(0, slash) + "\r\nService-Name=VmQRVRequest\r\n\r\n";
        return core_->handle(block, body, cache_);
    }

    void expectCode(const ServedRequest& reply, int code) {
        EXPECT_EQ(reply.code, code) << reply.text;
    }

    // Fetches and acknowledges; the events as one text.
    std::string take(const std::string& client) {
        ServedRequest reply = call("getEvents", client);
        EXPECT_EQ(reply.code, 0) << reply.text;
        if (reply.delivery) {
            core_->acknowledge(*reply.delivery);
        }
        return reply.joined();
    }

    TempDir folder_;
    std::string choice_;
    std::unique_ptr<ServiceCore> core_;
    GroupCache cache_;
};

TEST_P(StoreAdministrationTest, ListShowsEveryClientWithItsQueueAndLastUse) {
    const std::int64_t before = wallMilliseconds();
    for (const char* client : {"S/a", "S/b", "T/x"}) {
        expectCode(call("registerClient", client), 0);
    }
    expectCode(call("putEvents", "S/a", "one;"), 0);
    expectCode(call("putEvents", "S/a", "three;"), 0);
    // Leased events are still queued.
    const ServedRequest leased = call("getEvents", "S/b");
    ASSERT_EQ(leased.events.size(), 2u);
    const std::int64_t after = wallMilliseconds();

    const std::vector<ClientRecord> all = core_->listClients(nullptr);
    EXPECT_EQ(held(all),
              (std::vector<Held>{{"S", "a", 0, 0}, {"S", "b", 2, 10}, {"T", "x", 0, 0}}));
    for (const ClientRecord& record : all) {
        // The store's clock is this machine's (PostgreSQL's included).
        EXPECT_GE(record.lastUsed, before - 1000) << record.clientId;
        EXPECT_LE(record.lastUsed, after + 1000) << record.clientId;
        EXPECT_GE(record.unusedFor, -1000) << record.clientId;
        EXPECT_LE(record.unusedFor, wallMilliseconds() - before + 1000) << record.clientId;
    }
    const std::string s = "S";
    const std::string none = "U";
    EXPECT_EQ(held(core_->listClients(&s)),
              (std::vector<Held>{{"S", "a", 0, 0}, {"S", "b", 2, 10}}));
    EXPECT_TRUE(core_->listClients(&none).empty());
}

// An abandoned client fills its queue, and every put to its server ID fails until it goes.
TEST_P(StoreAdministrationTest, RemovedClientLeavesWithItsQueueAndFreesItsPlace) {
    open(withLimits(3, 10));
    for (const char* client : {"S/a", "S/b", "S/c"}) {
        expectCode(call("registerClient", client), 0);
    }
    expectCode(call("registerClient", "T/d"), FailureCode::overLimit);
    expectCode(call("putEvents", "S/a", "123456"), 0);
    EXPECT_EQ(take("S/c"), "123456");
    expectCode(call("putEvents", "S/a", "12345"), FailureCode::overLimit);

    EXPECT_EQ(held(core_->removeClient("S", "b")), (Held{"S", "b", 1, 6}));
    EXPECT_EQ(held(core_->removeClient("S", "b")), std::nullopt);
    EXPECT_EQ(held(core_->removeClient("T", "d")), std::nullopt);
    expectCode(call("getEvents", "S/b"), FailureCode::requestRefused);
    EXPECT_EQ(call("putEvents", "S/a", "12345").text, Service::writeSharedClientsDocument({"c"}));
    EXPECT_EQ(take("S/c"), "12345");
    expectCode(call("registerClient", "T/d"), 0);
    // The last client of a server ID takes the server ID with it; both can come again.
    EXPECT_EQ(held(core_->removeClient("T", "d")), (Held{"T", "d", 0, 0}));
    expectCode(call("registerClient", "T/d"), 0);
    expectCode(call("registerClient", "S/b"), FailureCode::overLimit);
    EXPECT_EQ(held(core_->listClients(nullptr)),
              (std::vector<Held>{{"S", "a", 0, 0}, {"S", "c", 0, 0}, {"T", "d", 0, 0}}));
}

TEST_P(StoreAdministrationTest, PurgeDropsEveryQueuedEventLeasedOrNotAndKeepsTheClient) {
    open(withLimits(10, 8));
    for (const char* client : {"S/a", "S/b", "S/c"}) {
        expectCode(call("registerClient", client), 0);
    }
    expectCode(call("putEvents", "S/a", "one;"), 0);
    const ServedRequest leased = call("getEvents", "S/b");
    ASSERT_TRUE(leased.delivery);
    expectCode(call("putEvents", "S/a", "two;"), 0);
    EXPECT_EQ(take("S/c"), "one;two;");
    expectCode(call("putEvents", "S/a", "x"), FailureCode::overLimit);

    EXPECT_EQ(held(core_->purgeQueue("S", "b")), (Held{"S", "b", 2, 8}));
    EXPECT_EQ(held(core_->purgeQueue("S", "x")), std::nullopt);
    // The acknowledgement of the purged lease drops nothing put since.
    core_->acknowledge(*leased.delivery);
    expectCode(call("putEvents", "S/a", "six;"), 0);
    EXPECT_EQ(take("S/b"), "six;");
    EXPECT_EQ(take("S/c"), "six;");
    EXPECT_EQ(call("getSharedClients", "S/b").text,
              Service::writeSharedClientsDocument({"a", "c"}));
}

// The times are measured around the requests, so that the limit falls between the ages of the
// clients however late the test's threads run: only the expiry's own call must take less than
// the margin.
TEST_P(StoreAdministrationTest, ExpiryRemovesOnlyClientsUnusedForLongerThanTheLimit) {
    for (const char* client : {"S/a", "S/b", "S/c", "T/x"}) {
        expectCode(call("registerClient", client), 0);
    }
    expectCode(call("putEvents", "S/a", "one;"), 0);
    const Clock::time_point oldUse = Clock::now();
    std::this_thread::sleep_for(milliseconds(1000));
    const Clock::time_point recentUse = Clock::now();
    // Any request that names a client uses it, registering again included.
    expectCode(call("getSharedClients", "S/c"), 0);
    expectCode(call("registerClient", "T/x"), 0);
    // Half a second on either side of the limit: the expiries below, on a loaded machine, must
    // not reach the recent uses.
    const auto limit =
        std::chrono::duration_cast<milliseconds>(Clock::now() - recentUse) + milliseconds(500);
    ASSERT_LT(limit, std::chrono::duration_cast<milliseconds>(Clock::now() - oldUse));

    EXPECT_EQ(held(core_->expireClients(limit)),
              (std::vector<Held>{{"S", "a", 0, 0}, {"S", "b", 1, 4}}));
    EXPECT_TRUE(core_->expireClients(limit).empty());
    EXPECT_EQ(held(core_->listClients(nullptr)),
              (std::vector<Held>{{"S", "c", 1, 4}, {"T", "x", 0, 0}}));
    expectCode(call("putEvents", "S/a", "two;"), FailureCode::requestRefused);
    EXPECT_EQ(call("getSharedClients", "S/c").text, Service::writeSharedClientsDocument({}));
    EXPECT_EQ(take("S/c"), "one;");
}

// A durable store started again holds the same clients, queues and last uses, those of reads
// included (the sqlite store writes them late, and at the latest when it stops).
TEST_P(StoreAdministrationTest, ClientsQueuesAndLastUsesOutliveARestart) {
    if (GetParam() == Kind::memory) {
        GTEST_SKIP() << "the memory store ends with the service";
    }
    for (const char* client : {"S/a", "S/b"}) {
        expectCode(call("registerClient", client), 0);
    }
    expectCode(call("putEvents", "S/a", "one;"), 0);
    std::this_thread::sleep_for(milliseconds(300));
    const std::int64_t read = wallMilliseconds();
    expectCode(call("getSharedClients", "S/b"), 0);
    const std::vector<ClientRecord> before = core_->listClients(nullptr);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_GE(before[1].lastUsed, read - 50);

    open(Limits{});
    const std::vector<ClientRecord> after = core_->listClients(nullptr);
    EXPECT_EQ(held(after), held(before));
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].lastUsed, before[i].lastUsed) << after[i].clientId;
    }
    EXPECT_EQ(take("S/b"), "one;");
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreAdministrationTest,
                         testing::Values(Kind::memory, Kind::sqlite, Kind::postgresql),
                         [](const testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::memory:
                                 return std::string("Memory");
                             case Kind::sqlite:
                                 return std::string("Sqlite");
                             case Kind::postgresql:
                                 return std::string("Postgresql");
                             }
                             return std::string();
                         });

// Several instances on one database: a use through one instance keeps the client from the
// expiry of another, and the one that expires it removes it for all.
TEST(PostgresAdministrationTest, LastUseAndExpiryAreTheStoresAcrossInstances) {
    if (const auto reason = Testing::PostgresServer::missing()) {
        GTEST_SKIP() << *reason;
    }
    const std::string choice = "postgresql:" + Testing::sharedPostgresServer().createDatabase();
    ServiceCore first(Limits{}, chooseStore(choice, {}));
    ServiceCore second(Limits{}, chooseStore(choice, {}));
    GroupCache cache;
    const auto call = [&](ServiceCore& core, const std::string& operation,
                          const std::string& clientId) {
        return core.handle("Client-ID=" + clientId + "\r\nOperation-Name=" + operation +
                               "\r\nServer-ID=S\r\nService-Name=VmQRVRequest\r\n\r\n",
                           "", cache);
    };
    ASSERT_EQ(call(first, "registerClient", "a").code, 0);
    ASSERT_EQ(call(first, "registerClient", "b").code, 0);
    const Clock::time_point oldUse = Clock::now();
    std::this_thread::sleep_for(milliseconds(400));
    const Clock::time_point recentUse = Clock::now();
    ASSERT_EQ(call(first, "getSharedClients", "b").code, 0);
    const auto limit =
        std::chrono::duration_cast<milliseconds>(Clock::now() - recentUse) + milliseconds(200);
    ASSERT_LT(limit, std::chrono::duration_cast<milliseconds>(Clock::now() - oldUse));

    EXPECT_EQ(held(second.expireClients(limit)), (std::vector<Held>{{"S", "a", 0, 0}}));
    EXPECT_EQ(call(first, "getEvents", "a").code, FailureCode::requestRefused);
    EXPECT_EQ(held(first.listClients(nullptr)), (std::vector<Held>{{"S", "b", 0, 0}}));
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Stores
