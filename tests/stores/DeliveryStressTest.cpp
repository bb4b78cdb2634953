// Every event of a load counted, on every store: several groups whose clients all put and get at
// once through the channel, served by several threads of a quorvane-service. Every answered put
// reaches each other client of its group exactly once, in its sender's order. The load lasts
// VMQRV_STRESS_SECONDS (default 10) per store.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/EventLedger.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

constexpr int groupCount = 3;
constexpr int clientsPerGroup = 4;

enum class Store { memory, sqliteFull, sqliteNormal, postgresql };

std::string nameOf(Store store) {
    switch (store) {
    case Store::memory:
        return "memory";
    case Store::sqliteFull:
        return "sqliteFull";
    case Store::sqliteNormal:
        return "sqliteNormal";
    case Store::postgresql:
        return "postgresql";
    }
    return "";
}

// Names the case in test lists and failures, not its bytes.
void PrintTo(Store store, std::ostream* out) {
    *out << nameOf(store);
}

std::chrono::seconds loadTime() {
    const char* seconds = std::getenv("VMQRV_STRESS_SECONDS");
    return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 10);
}

class DeliveryStressTest : public testing::TestWithParam<Store> {};

TEST_P(DeliveryStressTest, EveryAnsweredPutArrivesOnceInOrder) {
    TempDir dir;
    std::vector<std::string> args = {"--threads", "4"};
    switch (GetParam()) {
    case Store::memory:
        break;
    case Store::sqliteFull:
        args.insert(args.end(), {"--store", "sqlite:" + dir.path() + "/store.db"});
        break;
    case Store::sqliteNormal:
        args.insert(args.end(),
                    {"--store", "sqlite:" + dir.path() + "/store.db", "--store-sync", "normal"});
        break;
    case Store::postgresql:
        if (const auto reason = PostgresServer::missing()) {
            GTEST_SKIP() << *reason;
        }
        args.insert(args.end(),
                    {"--store", "postgresql:" + sharedPostgresServer().createDatabase()});
        break;
    }
    const ServiceProcess service("unix:" + dir.path() + "/service.sock", args);
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    ASSERT_EQ(initChannel(), 0);

    EventLedger ledger;
    std::vector<EventLedger::Client*> clients;
    for (int group = 0; group < groupCount; ++group) {
        for (EventLedger::Client* client : ledger.addGroup(clientsPerGroup)) {
            clients.push_back(client);
            const ChannelClient channel{client->serverId(), client->id()};
            ASSERT_EQ(channel.call("registerClient").code, 0);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> putting{static_cast<int>(clients.size())};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (EventLedger::Client* client : clients) {
        threads.emplace_back([&, client] {
            const ChannelClient channel{client->serverId(), client->id()};
            const auto get = [&] {
                const ExchangeResult result = channel.call("getEvents", "");
                if (result.code != 0) {
                    client->fetchCutOff();
                    ++failures;
                    return false;
                }
                if (result.answer.empty()) {
                    return false;
                }
                client->received(result.answer);
                return true;
            };
            // Bursts of one to three puts between fetches, so that answers hold a few events
            // from several senders.
            for (int round = 0; !stop; ++round) {
                for (int put = 0; put <= round % 3; ++put) {
                    const ExchangeResult result = channel.call("putEvents", client->nextEvent());
                    if (result.code == 0) {
                        client->putAnswered();
                    } else {
                        client->putUnsure();
                        ++failures;
                    }
                }
                get();
            }
            // Once every client has stopped putting, an empty answer means nothing is left.
            --putting;
            while (putting > 0) {
                get();
            }
            while (get()) {
            }
        });
    }
    std::this_thread::sleep_for(loadTime());
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(failures, 0) << "exchanges failed without a fault to explain them";
    for (const std::string& finding : ledger.check()) {
        ADD_FAILURE() << finding;
    }
    const EventLedger::Totals totals = ledger.totals();
    EXPECT_GT(totals.answeredPuts, 100u) << "the load did not get going";
    EXPECT_EQ(totals.deliveries, totals.answeredPuts * (clientsPerGroup - 1));
    RecordProperty("answered_puts", static_cast<int>(totals.answeredPuts));
    RecordProperty("deliveries", static_cast<int>(totals.deliveries));
}

INSTANTIATE_TEST_SUITE_P(Stores, DeliveryStressTest,
                         testing::Values(Store::memory, Store::sqliteFull, Store::sqliteNormal,
                                         Store::postgresql),
                         [](const testing::TestParamInfo<Store>& info) {
                             return nameOf(info.param);
                         });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
