// Two quorvane-service instances on one PostgreSQL database under a load, the clients spread
// over both, one instance killed mid-load: its clients carry on through the other; no answered
// put is lost, no acknowledged event comes again, and a sender's events reach each reader in
// order.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

constexpr int senderCount = 3;
constexpr int readerCount = 3;
constexpr int answerFrame = 2;
constexpr int acknowledgeFrame = 4;

using Event = std::pair<int, int>; // sender, number

std::vector<Event> parse(const std::string& events) {
    std::vector<Event> parsed;
    std::istringstream in(events);
    std::string event;
    while (std::getline(in, event, ';')) {
        const std::size_t colon = event.find(':');
        parsed.emplace_back(std::stoi(event.substr(1, colon - 1)),
                            std::stoi(event.substr(colon + 1)));
    }
    return parsed;
}

// One client identity with a connection to each instance, opened when first needed. An
// instance whose connection failed is not used again by this client.
class SpreadClient {
public:
    SpreadClient(std::string clientId, std::array<std::string, 2> sockets)
        : clientId_(std::move(clientId)), sockets_(std::move(sockets)) {}

    // The instance of the next exchange: the two in turn while both work.
    int next() {
        const int wanted = turn_++ % 2;
        return usable_[wanted] ? wanted : 1 - wanted;
    }
    bool usable(int instance) const { return usable_[instance]; }

    // One exchange on the instance; false when its connection failed (the answer not read).
    bool exchange(int instance, const std::string& operation, const std::string& body,
                  Frame& answer) {
        try {
            if (!connections_[instance]) {
                connections_[instance] = std::make_unique<RawConnection>(sockets_[instance]);
            }
            connections_[instance]->send(
                requestFrame(operationBlock(operation, "S", clientId_), body));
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
    const std::string clientId_;
    const std::array<std::string, 2> sockets_;
    std::array<std::unique_ptr<RawConnection>, 2> connections_;
    std::array<bool, 2> usable_{true, true};
    int turn_ = 0;
};

struct ReaderLog {
    std::vector<Event> received; // in the order they came
    std::vector<int> batches;    // for each received event, the answer it came in
    std::set<int> afterKill;     // the answers that came after the kill
    int answers = 0;
    std::set<Event> lastFromKilled; // the last answer of the killed instance: its
                                    // acknowledgement may not have been processed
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
    for (int reader = 0; reader < readerCount; ++reader) {
        SpreadClient client("R" + std::to_string(reader), sockets);
        Frame answer;
        ASSERT_TRUE(client.exchange(reader % 2, "registerClient", "", answer));
        ASSERT_EQ(answer.type, answerFrame) << answer.payload;
    }

    std::atomic<bool> stopPutting{false};
    std::atomic<bool> stopReading{false};
    std::atomic<int> answeredTotal{0};
    std::atomic<bool> killed{false};
    std::array<std::set<int>, senderCount> answered; // each written by its sender alone
    std::array<std::set<int>, senderCount> maybe;    // cut off mid-way: applied or not
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senderCount; ++sender) {
        threads.emplace_back([&, sender] {
            SpreadClient client("P" + std::to_string(sender), sockets);
            Frame frame;
            if (!client.exchange(sender % 2, "registerClient", "", frame)) {
                return;
            }
            for (int n = 0; !stopPutting; ++n) {
                const int instance = client.next();
                const std::string event = "P" + std::to_string(sender) + ":" + std::to_string(n);
                if (!client.exchange(instance, "putEvents", event + ";", frame)) {
                    maybe[sender].insert(n);
                    continue;
                }
                ASSERT_EQ(frame.type, answerFrame) << frame.payload;
                answered[sender].insert(n);
                ++answeredTotal;
            }
        });
    }
    std::array<ReaderLog, readerCount> logs;
    std::mutex logsMutex;
    for (int reader = 0; reader < readerCount; ++reader) {
        threads.emplace_back([&, reader] {
            SpreadClient client("R" + std::to_string(reader), sockets);
            Frame frame;
            while (!stopReading) {
                const int instance = client.next();
                if (!client.exchange(instance, "getEvents", "", frame)) {
                    continue;
                }
                ASSERT_EQ(frame.type, answerFrame) << frame.payload;
                const std::vector<Event> batch = parse(frame.payload);
                {
                    const std::lock_guard<std::mutex> lock(logsMutex);
                    ReaderLog& log = logs[reader];
                    const int batchId = log.answers++;
                    log.received.insert(log.received.end(), batch.begin(), batch.end());
                    log.batches.insert(log.batches.end(), batch.size(), batchId);
                    if (killed) {
                        log.afterKill.insert(batchId);
                    }
                    if (instance == 0 && !batch.empty()) {
                        log.lastFromKilled = std::set<Event>(batch.begin(), batch.end());
                    }
                }
                client.acknowledge(instance, frame.value);
                if (batch.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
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
    killed = true;
    const int atKill = answeredTotal;
    const bool carriedOn =
        waitFor([&] { return answeredTotal >= atKill + 150; }, std::chrono::seconds(60));
    stopPutting = true;
    for (int sender = 0; sender < senderCount; ++sender) {
        threads[sender].join();
    }
    // Every answered put reaches every reader: those leased by the killed instance once their
    // lease (2 s) is over.
    const auto allDelivered = [&] {
        const std::lock_guard<std::mutex> lock(logsMutex);
        for (const ReaderLog& log : logs) {
            const std::set<Event> got(log.received.begin(), log.received.end());
            for (int sender = 0; sender < senderCount; ++sender) {
                for (const int n : answered[sender]) {
                    if (got.count({sender, n}) == 0) {
                        return false;
                    }
                }
            }
        }
        return true;
    };
    waitFor(allDelivered, std::chrono::seconds(60));
    stopReading = true;
    for (std::size_t i = senderCount; i < threads.size(); ++i) {
        threads[i].join();
    }
    ASSERT_TRUE(loaded) << "the load did not get going within 60 s";
    ASSERT_TRUE(carriedOn) << "the senders did not carry on through the other instance";

    for (int reader = 0; reader < readerCount; ++reader) {
        SCOPED_TRACE("reader R" + std::to_string(reader));
        const ReaderLog& log = logs[reader];
        std::set<Event> seen;
        std::map<int, int> last;
        std::set<int> lateBatches; // answers with events that came after later ones
        for (std::size_t i = 0; i < log.received.size(); ++i) {
            const Event& event = log.received[i];
            const auto [sender, n] = event;
            ASSERT_TRUE(answered[sender].count(n) != 0 || maybe[sender].count(n) != 0)
                << "P" << sender << ":" << n << " was never put";
            if (!seen.insert(event).second) {
                EXPECT_EQ(log.lastFromKilled.count(event), 1u)
                    << "P" << sender << ":" << n << " was acknowledged and came again";
                continue;
            }
            // An answer cut off by the kill keeps its events leased until its lease is over,
            // while later events go out: those come back together, in one answer after the
            // kill. Everything else comes in order.
            if (last.count(sender) != 0 && n < last[sender]) {
                lateBatches.insert(log.batches[i]);
                EXPECT_EQ(log.afterKill.count(log.batches[i]), 1u)
                    << "P" << sender << ":" << n << " came after P" << sender << ":"
                    << last[sender];
                continue;
            }
            last[sender] = n;
        }
        EXPECT_LE(lateBatches.size(), 1u) << "events out of order in several answers";
        for (int sender = 0; sender < senderCount; ++sender) {
            for (const int n : answered[sender]) {
                EXPECT_EQ(seen.count({sender, n}), 1u)
                    << "answered P" << sender << ":" << n << " was lost";
            }
        }
        RecordProperty("reader" + std::to_string(reader) + "_late_answers",
                       static_cast<int>(lateBatches.size()));
    }
    RecordProperty("answered_puts", answeredTotal.load());
    RecordProperty("answered_at_kill", atKill);

    for (int i = 0; i < 2; ++i) {
        std::ifstream file(dir.path() + "/log" + std::to_string(i));
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(sharedPostgresServer().password()), std::string::npos);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
