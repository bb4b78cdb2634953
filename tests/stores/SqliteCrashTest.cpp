// kill -9 of a quorvane-service on a sqlite store during a load, round after round, each round
// on a new one on the same file; groups whose clients all put and get, every event counted.
// Every answered put is delivered, nothing whose acknowledgement was processed comes again, and
// an event comes twice only where the acknowledgement of its answer may not have been processed
// at the kill.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/EventLedger.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

constexpr int groupCount = 2;
constexpr int clientsPerGroup = 3;
constexpr int killRounds = 3;
// Slept through in full each round, so three rounds put at least six seconds of load on each sync
// mode.
constexpr auto roundTime = std::chrono::seconds(2);

// Called only while no client thread runs: it changes the process environment, which other threads
// must not read meanwhile, and sets the channel up anew. Each round gets its own socket path,
// because a process ended by SIGKILL cannot remove its socket file.
std::unique_ptr<ServiceProcess> startService(const TempDir& dir, int round,
                                             const std::vector<std::string>& store) {
    auto service = std::make_unique<ServiceProcess>(
        "unix:" + dir.path() + "/" + std::to_string(round) + ".sock", store);
    setenv("VMQRV_ENDPOINT", service->endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    EXPECT_EQ(initChannel(), 0);
    return service;
}

class SqliteCrashTest : public testing::TestWithParam<const char*> {};

TEST_P(SqliteCrashTest, AnsweredPutsSurviveKillsAndAcknowledgedEventsStayGone) {
    TempDir dir;
    const std::vector<std::string> store = {"--store",      "sqlite:" + dir.path() + "/store.db",
                                            "--store-sync", GetParam(),
                                            "--threads",    "4"};
    EventLedger ledger;
    std::vector<EventLedger::Client*> clients;
    // Round 1 loads this service, on 0.sock. The one started at the end of round r serves round r
    // + 1, and the last, on 3.sock, serves the final fetches.
    auto service = startService(dir, 0, store);
    for (int group = 0; group < groupCount; ++group) {
        for (EventLedger::Client* client : ledger.addGroup(clientsPerGroup)) {
            clients.push_back(client);
            const ChannelClient channel{client->serverId(), client->id()};
            ASSERT_EQ(channel.call("registerClient").code, 0);
        }
    }

    for (int round = 1; round <= killRounds; ++round) {
        std::atomic<std::size_t> answered{0};
        std::vector<std::thread> threads;
        // One thread per client, so a client's puts and fetches are noted in the ledger in the
        // order they were made.
        for (EventLedger::Client* client : clients) {
            // Until the kill ends the exchange under way.
            threads.emplace_back([&answered, client] {
                const ChannelClient channel{client->serverId(), client->id()};
                for (;;) {
                    // A failed exchange is the only way out of this loop. The put may have been
                    // stored before the kill or not, so it is noted as unsure rather than as
                    // answered or lost.
                    if (channel.call("putEvents", client->nextEvent()).code != 0) {
                        client->putUnsure();
                        return;
                    }
                    client->putAnswered();
                    ++answered;
                    const ExchangeResult fetched = channel.call("getEvents", "");
                    if (fetched.code != 0) {
                        client->fetchCutOff();
                        return;
                    }
                    client->received(fetched.answer);
                }
            });
        }
        std::this_thread::sleep_for(roundTime);
        // The kill has to come before the joins: the threads end only when an exchange fails, so
        // joining first would wait on a running load.
        service->stop(SIGKILL);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_GT(answered, 50u) << "the load of round " << round << " did not get going";
        // Done after the joins, when no thread can receive more, and before the next round
        // fetches: only the last answer of each client may be repeated.
        for (EventLedger::Client* client : clients) {
            client->lastMayComeAgain();
        }
        service = startService(dir, round, store);
    }

    // With no kill under way any failure here is an error. Each queue is fetched until an empty
    // answer, so that events still queued are not taken for lost by the check below.
    for (EventLedger::Client* client : clients) {
        const ChannelClient channel{client->serverId(), client->id()};
        for (;;) {
            const ExchangeResult fetched = channel.call("getEvents", "");
            ASSERT_EQ(fetched.code, 0) << fetched.error;
            if (fetched.answer.empty()) {
                break;
            }
            client->received(fetched.answer);
        }
    }
    for (const std::string& finding : ledger.check()) {
        ADD_FAILURE() << finding;
    }
    const EventLedger::Totals totals = ledger.totals();
    RecordProperty("answered_puts", static_cast<int>(totals.answeredPuts));
    RecordProperty("delivered_again", static_cast<int>(totals.repeats));
}

INSTANTIATE_TEST_SUITE_P(SyncModes, SqliteCrashTest, testing::Values("full", "normal"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // The mode becomes the end of the test's name, so a further value may
                             // hold only letters, digits and underscores.
                             return std::string(info.param);
                         });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
