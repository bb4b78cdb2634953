// Two quorvane-service instances on one PostgreSQL database under a load, the clients spread
// over both, one instance killed mid-load: its clients carry on through the other. Every event
// is counted, in groups whose clients all put and get: no answered put is lost, nothing whose
// acknowledgement was processed comes again, and first deliveries keep each sender's order but
// for what a fetch cut off by the kill held.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/EventLedger.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

constexpr int groupCount = 2;
constexpr int clientsPerGroup = 3;
constexpr int answerFrame = 2;
constexpr int acknowledgeFrame = 4;

// One client identity with a connection to each instance, opened when first needed. An
// instance whose connection failed is not used again by this client.
class SpreadClient {
public:
    SpreadClient(std::string serverId, std::string clientId, std::array<std::string, 2> sockets)
        : serverId_(std::move(serverId)), clientId_(std::move(clientId)),
          sockets_(std::move(sockets)) {}

    // The instance of the next exchange: the two in turn while both work.
    int next() {
        const int wanted = turn_++ % 2;
        return usable_[wanted] ? wanted : 1 - wanted;
    }

    // One exchange on the instance; false when its connection failed (the answer not read).
    bool exchange(int instance, const std::string& operation, const std::string& body,
                  Frame& answer) {
        try {
            if (!connections_[instance]) {
                connections_[instance] = std::make_unique<RawConnection>(sockets_[instance]);
            }
            connections_[instance]->send(
                requestFrame(operationBlock(operation, serverId_, clientId_), body));
            if (connections_[instance]->readFrame(answer, 15000)) {
                return true;
            }
        } catch (const std::runtime_error&) {
            // Refused: the instance is gone.
        }
        connections_[instance].reset();
        usable_[instance] = false;
        return false;
    }

    void acknowledge(int instance, std::int32_t token) {
        if (connections_[instance] && token != 0) {
            connections_[instance]->send(
                frameBytes(1, acknowledgeFrame, 0, 0, static_cast<std::uint32_t>(token)));
        }
    }

private:
    const std::string serverId_;
    const std::string clientId_;
    const std::array<std::string, 2> sockets_;
    std::array<std::unique_ptr<RawConnection>, 2> connections_;
    std::array<bool, 2> usable_{true, true};
    int turn_ = 0;
};

TEST(PostgresInstancesTest, ClientsSpreadOverTwoInstancesCarryOnWhenOneIsKilled) {
    if (const auto reason = PostgresServer::missing()) {
        GTEST_SKIP() << *reason;
    }
    const std::string conninfo = sharedPostgresServer().createDatabase();
    TempDir dir;
    const std::array<std::string, 2> sockets = {dir.path() + "/a.sock", dir.path() + "/b.sock"};
    std::array<std::unique_ptr<ServiceProcess>, 2> instances;
    for (int i = 0; i < 2; ++i) {
        instances[i] = std::make_unique<ServiceProcess>(
            "unix:" + sockets[i],
            std::vector<std::string>{"--store", "postgresql:" + conninfo, "--delivery-lease", "2",
                                     "--store-connections", "4", "--threads", "2", "--log"},
            dir.path() + "/log" + std::to_string(i));
    }
    EventLedger ledger;
    std::vector<EventLedger::Client*> clients;
    for (int group = 0; group < groupCount; ++group) {
        for (EventLedger::Client* client : ledger.addGroup(clientsPerGroup)) {
            clients.push_back(client);
            SpreadClient spread(client->serverId(), client->id(), sockets);
            Frame answer;
            ASSERT_TRUE(spread.exchange(static_cast<int>(clients.size()) % 2, "registerClient", "",
                                        answer));
            ASSERT_EQ(answer.type, answerFrame) << answer.payload;
        }
    }

    std::atomic<bool> stopPutting{false};
    std::atomic<int> answeredTotal{0};
    std::vector<std::thread> threads;
    for (EventLedger::Client* client : clients) {
        threads.emplace_back([&, client] {
            SpreadClient spread(client->serverId(), client->id(), sockets);
            Frame frame;
            std::optional<std::size_t> lastFromFirst; // the last answer with events of instance 0
            const auto failed = [&](int instance) {
                if (instance == 0 && lastFromFirst) {
                    // Its acknowledgement may not have been processed before the kill.
                    client->mayComeAgain(*lastFromFirst);
                    lastFromFirst.reset();
                }
            };
            const auto get = [&] {
                const int instance = spread.next();
                if (!spread.exchange(instance, "getEvents", "", frame)) {
                    client->fetchCutOff();
                    failed(instance);
                    return true;
                }
                EXPECT_EQ(frame.type, answerFrame) << frame.payload;
                if (frame.payload.empty()) {
                    return false;
                }
                const std::size_t answer = client->received(frame.payload);
                if (instance == 0) {
                    lastFromFirst = answer;
                }
                spread.acknowledge(instance, frame.value);
                return true;
            };
            while (!stopPutting) {
                const int instance = spread.next();
                if (!spread.exchange(instance, "putEvents", client->nextEvent(), frame)) {
                    client->putUnsure();
                    failed(instance);
                    continue;
                }
                EXPECT_EQ(frame.type, answerFrame) << frame.payload;
                client->putAnswered();
                ++answeredTotal;
                get();
            }
            // The leases of the killed instance (2 s) are over by then: what it held comes too.
            const auto leasesOver = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (get() || std::chrono::steady_clock::now() < leasesOver) {
            }
        });
    }

    const auto waitFor = [](const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    };
    const bool loaded = waitFor([&] { return answeredTotal >= 150; }, std::chrono::seconds(60));
    instances[0]->stop(SIGKILL);
    const int atKill = answeredTotal;
    const bool carriedOn =
        waitFor([&] { return answeredTotal >= atKill + 150; }, std::chrono::seconds(60));
    stopPutting = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(loaded) << "the load did not get going within 60 s";
    ASSERT_TRUE(carriedOn) << "the clients did not carry on through the other instance";
    for (const std::string& finding : ledger.check()) {
        ADD_FAILURE() << finding;
    }
    const EventLedger::Totals totals = ledger.totals();
    RecordProperty("answered_puts", static_cast<int>(totals.answeredPuts));
    RecordProperty("answered_at_kill", atKill);
    RecordProperty("delivered_again", static_cast<int>(totals.repeats));

    for (int i = 0; i < 2; ++i) {
        std::ifstream file(dir.path() + "/log" + std::to_string(i));
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(sharedPostgresServer().password()), std::string::npos);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
