// What the postgresql store adds to the contract table: no password on a command line or in a
// text, the schema version, a database that goes away and comes back, requests of many threads
// and two instances applied together.
#include "stores/PostgresStore.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "service/ServiceCore.h"
#include "stores/PostgresRefusal.h"
#include "stores/StoreOptions.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ServiceProcess.h"
#include "wire/FailureCode.h"

namespace Velmora::Net::VmQuorvane::Stores {
namespace {

namespace FailureCode = Wire::FailureCode;
using Service::GroupCache;
using Service::Limits;
using Service::ServedRequest;
using Service::ServiceCore;
using Testing::PostgresServer;

// Builds the request header: one name and value per line, each ended by CR LF, with an empty line
// to close it. The server ID defaults to "S", so that clients of most tests share one group; the
// concurrency test passes "S0" to "S3" instead.
std::string request(const std::string& operation, const std::string& clientId,
                    const std::string& serverId = "S") {
    return "Client-ID=" + clientId + "\r\nOperation-Name=" + operation +
           "\r\nServer-ID=" + serverId + "\r\nService-Name=VmQRVRequest\r\n\r\n";
}

// Changes the database over a connection of its own, beside those of the store. PQexec takes
// several statements in one string and returns the last result, or the error that stopped them. If
// the connection failed, PQexec returns null, which PQresultStatus reports as an error and PQclear
// accepts. The error message belongs to the connection, so it is read before PQfinish.
void execute(const std::string& conninfo, const std::string& sql) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
}

// The one integer a query answers.
long long queryInteger(const std::string& conninfo, const std::string& sql) {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQerrorMessage(connection);
    // Results of PQexec come as text, which belongs to the result, so the number is read from it
    // before PQclear. A failed query has no rows and yields -1, which no count can equal.
    const long long value = PQntuples(result) == 1 ? std::atoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(connection);
    return value;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper alone and the test body would run on without a server.
#define VMQRV_SKIP_WITHOUT_POSTGRESQL()                                                            \
    if (const auto reason = PostgresServer::missing()) {                                           \
        GTEST_SKIP() << *reason;                                                                   \
    }

// Needs no database, hence no skip: the refusal is about the text of the choice. Both forms libpq
// knows are tried, the keyword list and the URI, since the password sits in a different place in
// each.
TEST(PostgresStoreTest, ConnectionStringWithAPasswordIsRefusedWithoutRepeatingIt) {
    for (const std::string conninfo :
         {"host=db.example dbname=q password=s3cret-word", "postgresql://u:s3cret-word@db/q"}) {
        SCOPED_TRACE(conninfo);
        try {
            chooseStore("postgresql:" + conninfo, {});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& refusal) {
            const std::string text = refusal.what();
            EXPECT_NE(text.find("holds a password"), std::string::npos) << text;
            EXPECT_NE(text.find("PGPASSFILE"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret-word"), std::string::npos) << text;
        }
    }
    // The same refusal seen from outside, through the process's exit code and error output. A
    // refused option ends with 2, while a database that cannot be reached ends with 1 in the next
    // test.
    const Testing::Outcome run =
        Testing::runService({"--store", "postgresql:host=db dbname=q password=s3cret-word"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.find("s3cret-word"), std::string::npos) << run.err;
}

// Out of the process list, in a configuration file or the environment, a connection string may
// hold the password: the service logs in with it (no password file meanwhile) and writes it
// nowhere.
TEST(PostgresStoreTest, APasswordInTheConnectionStringOfTheFileOrTheEnvironmentIsUsed) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const PostgresServer& server = Testing::sharedPostgresServer();
    const std::string store =
        "postgresql:" + server.createDatabase() + " password=" + server.password();
    const Testing::TempDir dir;
    const std::string passwordFile = std::getenv("PGPASSFILE");
    ::unsetenv("PGPASSFILE");
    for (const bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "--config" : "QUORVANE_STORE");
        const std::string errorFile = dir.path() + "/err.txt";
        std::vector<std::string> args;
        if (fromFile) {
            args = {"--config", dir.write("service.toml", "store = \"" + store + "\"\n")};
        } else {
            ::setenv("QUORVANE_STORE", store.c_str(), 1);
        }
        {
            Testing::ServiceProcess service("unix:" + dir.path() + "/s.sock", args, errorFile);
            ::unsetenv("QUORVANE_STORE");
            EXPECT_EQ(service.stop(SIGTERM), 0);
        }
        std::ifstream in(errorFile);
        const std::string written{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        EXPECT_EQ(written.find(server.password()), std::string::npos) << written;
    }
    ::setenv("PGPASSFILE", passwordFile.c_str(), 1);
}

// A start on a database that cannot be reached fails with a text naming its host and database;
// the password, from the environment, appears nowhere.
TEST(PostgresStoreTest, UnreachableDatabaseAtStartIsNamedByHostAndDatabaseOnly) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const PostgresServer& server = Testing::sharedPostgresServer();
    ::setenv("PGPASSWORD", server.password().c_str(), 1);
    // For libpq a host that starts with a slash is the directory of a Unix socket. The
    // subdirectory "none" has no server in it, so connecting fails locally without a name lookup
    // or a network timeout. The variable is removed after the run so that it does not reach later
    // tests in this process.
    const Testing::Outcome run = Testing::runService(
        {"--store", "postgresql:host=" + server.directory() + "/none dbname=q user=quorvane"});
    ::unsetenv("PGPASSWORD");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("postgresql store host=" + server.directory() +
                           "/none dbname=q: cannot connect: "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(server.password()), std::string::npos) << run.err;
}

TEST(PostgresStoreTest, StoreOfAnotherSchemaVersionIsRefusedWithTheReason) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const std::string conninfo = Testing::sharedPostgresServer().createDatabase();
    const std::string choice = "postgresql:" + conninfo;
    { ServiceCore created(Limits{}, chooseStore(choice, {})); }
    // Gives the reason a start was refused, or an empty text if the core came up. The store is
    // chosen and the core built inside the same try, so it does not matter which of the two
    // throws. An exception of another type is not caught here and fails the test.
    const auto refusal = [&](const StoreOptions& options) -> std::string {
        try {
            ServiceCore core(Limits{}, chooseStore(choice, options));
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    };
    // Rewrites only the version number; the tables stay as this build made them. Each refusal
    // below therefore comes from the number and not from a different table layout.
    const auto setVersion = [&](std::int64_t version) {
        execute(conninfo, "UPDATE quorvane_meta SET value = " + std::to_string(version) +
                              " WHERE key = 'schema_version'");
    };
    StoreOptions upgrade;
    upgrade.upgrade = true;
    // One above the current version stands for a newer build's store. It is refused with and
    // without the upgrade option, since an upgrade only leads forward.
    setVersion(PostgresStore::schemaVersion + 1);
    EXPECT_NE(refusal({}).find("was written by a newer quorvane-service (schema version " +
                               std::to_string(PostgresStore::schemaVersion + 1)),
              std::string::npos)
        << refusal({});
    EXPECT_NE(refusal(upgrade).find("newer"), std::string::npos);
    setVersion(0);
    EXPECT_NE(refusal({}).find("has schema version 0; this quorvane-service writes " +
                               std::to_string(PostgresStore::schemaVersion) +
                               ": start one instance with --upgrade-store"),
              std::string::npos)
        << refusal({});
    EXPECT_NE(refusal(upgrade).find("has schema version 0"), std::string::npos)
        << "a version no build wrote is not upgraded";
    // With its true version back the store opens again, which shows that none of the refused
    // starts, upgrades included, damaged it.
    setVersion(PostgresStore::schemaVersion);
    EXPECT_EQ(refusal({}), "");
}

// A store of version 1 (before recorded answers) with a queued event: refused until
// --upgrade-store, which keeps what it holds and adds the recorded answers.
TEST(PostgresStoreTest, UpgradeFromVersionOneKeepsTheQueuesAndRecordsAnswers) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const std::string conninfo = Testing::sharedPostgresServer().createDatabase();
    const std::string choice = "postgresql:" + conninfo;
    GroupCache cache;
    {
        // The first core lives in a block of its own, so it is gone before the tables are changed
        // beneath it. Its put is sent without a request ID, unlike the later ones.
        ServiceCore created(Limits{}, chooseStore(choice, {}));
        ASSERT_EQ(created.handle(request("registerClient", "a"), "", cache).code, 0);
        ASSERT_EQ(created.handle(request("registerClient", "b"), "", cache).code, 0);
        ASSERT_EQ(created.handle(request("putEvents", "a"), "old;", cache).code, 0);
    }
    // Turns the new store into one of version 1: the table of recorded answers is dropped and the
    // number set back, while clients and the queued "old;" stay. Both statements go in one string,
    // which PostgreSQL runs as one transaction.
    execute(conninfo, "DROP TABLE quorvane_requests; UPDATE quorvane_meta SET value = 1 WHERE "
                      "key = 'schema_version'");
    try {
        ServiceCore refused(Limits{}, chooseStore(choice, {}));
        FAIL() << "a store of version 1 was used without --upgrade-store";
    } catch (const std::runtime_error& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("has schema version 1"), std::string::npos)
            << refusal.what();
    }
    StoreOptions upgrade;
    upgrade.upgrade = true;
    ServiceCore core(Limits{}, chooseStore(choice, upgrade));
    // Both puts carry request ID 9, so the second is a repeat to be answered from the table the
    // upgrade added. Without recorded answers it would queue again and the fetch below would give
    // "old;new;new;".
    for (int sent = 0; sent < 2; ++sent) {
        ASSERT_EQ(core.handle(request("putEvents", "a"), "new;", cache, nullptr, 9).code, 0);
    }
    EXPECT_EQ(core.handle(request("getEvents", "b"), "", cache).joined(), "old;new;");
}

// Each function of the schema answers, in the first column of its status row, the code of the
// list that the store reads: called directly in the case of each refusal, and of none.
TEST(PostgresStoreTest, FunctionsAnswerTheStatusCodesThatTheStoreReads) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const std::string conninfo = Testing::sharedPostgresServer().createDatabase();
    ServiceCore core(Limits{}, chooseStore("postgresql:" + conninfo, {}));
    GroupCache cache;
    for (const char* client : {"a", "b"}) {
        ASSERT_EQ(core.handle(request("registerClient", client), "", cache).code, 0);
    }
    // The last arguments of quorvane_register: the client limit; of quorvane_put: the bound of a
    // queue and of all queues.
    const struct {
        const char* call;
        std::int64_t status;
    } cases[] = {
        {"quorvane_register('S', 0, 'c', 0, 0, 0, 0, 3)", PostgresRefusal::accepted},
        {"quorvane_register('S', 0, 'd', 0, 0, 0, 0, 3)", PostgresRefusal::clientLimit},
        {"quorvane_unregister('S', 0, 'x', 0, 0, 0, 0, 0)", PostgresRefusal::notRegistered},
        {"quorvane_shared('S', 0, 'x')", PostgresRefusal::notRegistered},
        {"quorvane_fetch('S', 0, 'x', 1000)", PostgresRefusal::notRegistered},
        {"quorvane_put('S', 0, 'x', 'e;', 0, 0, 0, 0, 0, 100, 100)",
         PostgresRefusal::notRegistered},
        {"quorvane_put('S', 0, 'a', 'e;', 0, 0, 0, 0, 0, 1, 100)", PostgresRefusal::fullQueue},
        {"quorvane_put('S', 0, 'a', 'e;', 0, 0, 0, 0, 0, 100, 1)", PostgresRefusal::totalBound},
        {"quorvane_put('S', 0, 'a', 'e;', 0, 0, 0, 0, 0, 100, 100)", PostgresRefusal::accepted},
    };
    for (const auto& [call, status] : cases) {
        EXPECT_EQ(queryInteger(conninfo, std::string("SELECT r_code FROM ") + call + " LIMIT 1"),
                  status)
            << call;
    }
}

// The answers recorded for a client stay after its removal, for repeats within their age, and
// go at a later removal once that age has passed: clients that come and go leave nothing behind.
TEST(PostgresStoreTest, RecordedAnswersOfARemovedClientGoAtALaterRemovalPastTheirAge) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const std::string conninfo = Testing::sharedPostgresServer().createDatabase();
    Limits limits;
    // A short age lets the test outlast it with a brief sleep instead of waiting for the default.
    limits.recordedRequestAge = std::chrono::milliseconds(100);
    ServiceCore core(limits, chooseStore("postgresql:" + conninfo, {}));
    GroupCache cache;
    // Counts the recorded answers of one client directly in the table. The ID is pasted into the
    // SQL and cast to bytea, so it must be free of quotes and backslashes, as "a", "b" and "c"
    // are.
    const auto answersOf = [&](const std::string& clientId) {
        return queryInteger(conninfo, "SELECT count(*) FROM quorvane_requests WHERE client_id = '" +
                                          clientId + "'::bytea");
    };
    // Every new request takes the next ID: 1 to 3 register a, b and c, 4 is the put and 5 the
    // removal of a. Only the deliberate repeat uses an ID twice.
    std::uint32_t requestId = 0;
    for (const char* client : {"a", "b", "c"}) {
        ASSERT_EQ(
            core.handle(request("registerClient", client), "", cache, nullptr, ++requestId).code,
            0);
    }
    ASSERT_EQ(core.handle(request("putEvents", "a"), "one;", cache, nullptr, ++requestId).code, 0);
    const std::uint32_t removal = ++requestId;
    const ServedRequest removed =
        core.handle(request("unregisterClient", "a"), "", cache, nullptr, removal);
    ASSERT_EQ(removed.code, 0) << removed.text;
    const ServedRequest repeated =
        core.handle(request("unregisterClient", "a"), "", cache, nullptr, removal);
    EXPECT_EQ(repeated.code, 0) << "the repeat is answered from the recorded answer";
    EXPECT_EQ(repeated.text, removed.text);
    // The three are a's registration, its put and its removal. The repeated removal adds none, and
    // the removal itself has deleted none.
    EXPECT_EQ(answersOf("a"), 3);

    // Past the age and the second the removal's own answer may follow it by.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // This removal of b is what clears a's answers; time alone does not trigger it. b keeps two,
    // its registration and this removal, as it has only just left. c's single answer is as old as
    // a's first ones but stays, because c is still registered.
    ASSERT_EQ(core.handle(request("unregisterClient", "b"), "", cache, nullptr, ++requestId).code,
              0);
    EXPECT_EQ(answersOf("a"), 0);
    EXPECT_EQ(answersOf("b"), 2) << "a removal within the age keeps the answers";
    EXPECT_EQ(answersOf("c"), 1) << "a client still registered keeps its answers";
    // The one row left belongs to b: a's entry went together with its answers.
    EXPECT_EQ(queryInteger(conninfo, "SELECT count(*) FROM quorvane_departed"), 1);
}

// The database restarts, or stops (as in a crash) and starts again: while it is away every
// request fails with -3009 naming the store, nothing of it is applied, and once it is back the same
// service serves again without a restart.
TEST(PostgresStoreTest, DatabaseThatGoesAwayFailsRequestsWithItsNameAndIsUsedAgainOnceBack) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    // A server of its own, not the shared one, because this test stops it and would take the
    // database away from other tests.
    PostgresServer server;
    const std::string conninfo = server.createDatabase();
    StoreOptions options;
    options.connections = 2;
    ServiceCore core(Limits{}, chooseStore("postgresql:" + conninfo, options));
    GroupCache cache;
    ASSERT_EQ(core.handle(request("registerClient", "a"), "", cache).code, 0);
    ASSERT_EQ(core.handle(request("registerClient", "b"), "", cache).code, 0);
    // A restart while the pool's connections are idle: they are replaced without a failure.
    server.stop();
    server.start();
    const ServedRequest put = core.handle(request("putEvents", "a"), "kept;", cache);
    ASSERT_EQ(put.code, 0) << put.text;

    // An immediate stop skips PostgreSQL's orderly shutdown, so the next start has to recover from
    // its log. "kept;" was already answered and must survive that.
    server.stop("immediate");
    // Covers a put, a fetch and a registration, so that writing and reading requests both meet the
    // missing database. The "lost;" sent along must not turn up once the server is back.
    for (const char* operation : {"putEvents", "getEvents", "registerClient"}) {
        const ServedRequest failed = core.handle(request(operation, "a"), "lost;", cache);
        EXPECT_EQ(failed.code, FailureCode::serviceFailure) << operation;
        // Searching backwards from position 0 can match only at the start of the text, so this
        // checks a prefix; the database name and the cause may follow it.
        EXPECT_EQ(failed.text.rfind("the service failed to serve the request: postgresql store "
                                    "host=" +
                                        server.directory() + " dbname=",
                                    0),
                  0u)
            << failed.text;
        EXPECT_EQ(failed.text.find(server.password()), std::string::npos);
    }

    server.start();
    const ServedRequest fetched = core.handle(request("getEvents", "b"), "", cache);
    ASSERT_EQ(fetched.code, 0) << fetched.text;
    // The exact text proves two things: the event put before the crash survived, and the "lost;"
    // of the failed put was not queued.
    EXPECT_EQ(fetched.joined(), "kept;");
    // The delivery is acknowledged so that "kept;" is finished with and the next fetch holds
    // "after;" alone.
    core.acknowledge(*fetched.delivery);
    ASSERT_EQ(core.handle(request("putEvents", "a"), "after;", cache).code, 0);
    EXPECT_EQ(core.handle(request("getEvents", "b"), "", cache).joined(), "after;");
}

// Two instances of two connections each, four server IDs, four senders and a reader in each,
// every thread alternating between the instances: each writer's transactions carry requests of
// several threads and server IDs at once (their rows locked in one order, whichever instance).
// Every event reaches its reader once, whole, and in its sender's order.
TEST(PostgresStoreTest, ConcurrentRequestsOfTwoInstancesAreAppliedTogetherInOrderPerSender) {
    VMQRV_SKIP_WITHOUT_POSTGRESQL();
    const std::string choice = "postgresql:" + Testing::sharedPostgresServer().createDatabase();
    StoreOptions options;
    options.connections = 2;
    std::array<std::unique_ptr<ServiceCore>, 2> cores;
    for (auto& core : cores) {
        core = std::make_unique<ServiceCore>(Limits{}, chooseStore(choice, options));
    }
    constexpr int serverIds = 4;
    constexpr int senders = 4;
    constexpr int puts = 25;
    GroupCache setup;
    for (int group = 0; group < serverIds; ++group) {
        const std::string serverId = "S" + std::to_string(group);
        // Client 0 is the reader and 1 to 4 are the senders, hence the <=, which registers five
        // clients per server ID. All register at the first instance, yet both serve them, as the
        // registrations lie in the shared database.
        for (int sender = 0; sender <= senders; ++sender) {
            ASSERT_EQ(
                cores[0]
                    ->handle(request("registerClient", std::to_string(sender), serverId), "", setup)
                    .code,
                0);
        }
    }
    std::vector<std::thread> threads;
    std::array<std::vector<std::string>, serverIds> received;
    for (int group = 0; group < serverIds; ++group) {
        const std::string serverId = "S" + std::to_string(group);
        for (int sender = 1; sender <= senders; ++sender) {
            // The server ID and sender number are captured by value, because the loop moves on
            // while the thread runs. The cores are captured by reference and outlive the threads,
            // which are joined below.
            threads.emplace_back([&cores, serverId, sender] {
                // One cache per instance, owned by this thread, so no cache is shared between
                // threads or mixed between the two instances.
                std::array<GroupCache, 2> caches;
                for (int put = 0; put < puts; ++put) {
                    // Even puts go to the first instance and odd ones to the second. The sender
                    // waits for each reply before its next put, so its order is defined even
                    // though neighbouring events arrive through different instances.
                    const ServedRequest reply = cores[put % 2]->handle(
                        request("putEvents", std::to_string(sender), serverId),
                        std::to_string(sender) + ":" + std::to_string(put) + ";", caches[put % 2]);
                    EXPECT_EQ(reply.code, 0) << reply.text;
                }
            });
        }
        // Each reader thread fills only the list of its own group, so the lists need no lock; the
        // main thread reads them after the joins.
        threads.emplace_back([&cores, &received, group, serverId] {
            std::array<GroupCache, 2> caches;
            // The reader expects 4 * 25 = 100 events and gives up after 20 * 100 = 2000 fetches,
            // so a lost event ends in a failed check and not in an endless loop.
            for (int fetch = 0; received[group].size() < std::size_t{senders * puts} &&
                                fetch < 20 * senders * puts;
                 ++fetch) {
                ServiceCore& core = *cores[fetch % 2];
                const ServedRequest reply =
                    core.handle(request("getEvents", "0", serverId), "", caches[fetch % 2]);
                ASSERT_EQ(reply.code, 0) << reply.text;
                // Events are stored one by one instead of joined, so that one that was split or
                // merged with another shows up in the comparison below.
                for (const Service::EventRef& event : reply.events) {
                    received[group].emplace_back(event->bytes());
                }
                // A reply without a delivery has nothing to acknowledge. Otherwise the
                // acknowledgement goes to the instance that served the fetch, before the next
                // fetch asks the other one.
                if (reply.delivery) {
                    core.acknowledge(*reply.delivery);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int group = 0; group < serverIds; ++group) {
        SCOPED_TRACE(group);
        // Holds the next put number expected from each sender, starting at 0. For "2:0;" stoi
        // stops at the colon and gives 2, the expected text is "2:0;", and the count for 2 becomes
        // 1. A lost, repeated or overtaken event breaks the sequence; how different senders
        // interleave is left open.
        std::map<int, int> next;
        for (const std::string& text : received[group]) {
            const int sender = std::stoi(text);
            EXPECT_EQ(text, std::to_string(sender) + ":" + std::to_string(next[sender]++) + ";");
        }
        // The sequence check cannot notice that a sender's last events are missing; the total of
        // 100 does.
        EXPECT_EQ(received[group].size(), std::size_t{senders * puts});
        // A last fetch through the second instance finds nothing, although about half of the
        // deliveries were acknowledged at the first.
        EXPECT_EQ(cores[1]
                      ->handle(request("getEvents", "0", "S" + std::to_string(group)), "", setup)
                      .joined(),
                  "");
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Stores
