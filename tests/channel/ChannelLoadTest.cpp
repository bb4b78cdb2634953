// Many clients at once through the channel and one server on several threads, with clients
// joining and leaving the same groups: nothing lost, nothing doubled, order kept per sender. On
// Windows over TCP on the loopback.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/ServiceProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// Must stay a multiple of groupSize. Ids 0 to 31 fall into groups 0 to 3 with eight clients each,
// and both the expected event count and the group names in churn rely on full groups.
constexpr int clientCount = 32;
constexpr int groupSize = 8;
constexpr int eventsPerClient = 1000;
constexpr int fetchEvery = 100;
// Bounds the last round of fetching, so that a lost event ends in a failed comparison and not in
// an endless loop.
constexpr int maxFinalFetches = 100;
constexpr int churnCount = 8;

// Lets threads wait until all of them have reached the same point.
class Barrier {
public:
    explicit Barrier(int count) : count_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The round this thread belongs to. The wait compares generations and not waiting_,
        // because the last thread to arrive has already reset waiting_ by the time the others
        // wake.
        const int generation = generation_;
        if (--waiting_ == 0) {
            ++generation_;
            waiting_ = count_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return generation != generation_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int count_;
    // Threads still to arrive in this round. It is initialised from count_, so it has to stay
    // declared after it.
    int waiting_ = count_;
    int generation_ = 0;
};

struct ClientLog {
    std::string failure;
    std::vector<std::vector<int>> received; // per sender, the event numbers in arrival order
    int receivedCount = 0;
};

// Events are "<sender>:<number>;".
void record(const std::string& events, ClientLog& log) {
    std::istringstream in(events);
    std::string event;
    // "3:0;3:1;" gives "3:0" and "3:1". Nothing follows the last ';', so no empty event comes out,
    // and an empty answer records nothing.
    while (std::getline(in, event, ';')) {
        const std::size_t colon = event.find(':');
        const int sender = std::stoi(event.substr(0, colon));
        log.received[static_cast<std::size_t>(sender)].push_back(
            std::stoi(event.substr(colon + 1)));
        ++log.receivedCount;
    }
}

// A client that could not start skips both loops through ready but still arrives at the barrier
// twice, since the other threads would otherwise wait for it forever.
void runClient(int id, Barrier& barrier, ClientLog& log) {
    log.received.resize(clientCount);
    const ChannelClient self{"group" + std::to_string(id / groupSize), std::to_string(id)};
    // Keeps the first failure only, as later ones are often just its consequences.
    const auto check = [&](const ExchangeResult& result, const char* what) {
        if (result.code != 0 && log.failure.empty()) {
            log.failure =
                std::string(what) + ": " + std::to_string(result.code) + " " + result.error;
        }
        return result.code == 0;
    };
    const bool ready = initChannel() == 0 && check(self.call("registerClient"), "register");
    // No client puts before the others have registered, so even event 0 finds its seven
    // recipients.
    barrier.arriveAndWait();
    for (int n = 0; ready && n < eventsPerClient; ++n) {
        check(self.call("putEvents", std::to_string(id) + ":" + std::to_string(n) + ";"), "put");
        // Fetches after the puts numbered 99, 199 and so on up to 999, so fetching overlaps with
        // the puts of other clients.
        if (n % fetchEvery == fetchEvery - 1) {
            const ExchangeResult got = self.call("getEvents");
            check(got, "get");
            record(got.answer, log);
        }
    }
    // Past this point nobody puts any more, and the loop below only has to drain what is still
    // queued.
    barrier.arriveAndWait();
    // A client does not get its own events back: 7 senders times 1000 events make 7000.
    const int expected = (groupSize - 1) * eventsPerClient;
    for (int i = 0; ready && i < maxFinalFetches && log.receivedCount < expected; ++i) {
        const ExchangeResult got = self.call("getEvents");
        check(got, "final get");
        record(got.answer, log);
    }
    VmQrv_Term();
}

// Clients that register and unregister in the same groups all along: the others' events must
// neither be lost nor doubled by the changes to their groups.
void churn(int id, const std::atomic<bool>& done, std::string& failure) {
    // With four groups, churners 0 and 4 join group0, 1 and 5 join group1, and so on: two in each
    // group.
    const ChannelClient self{"group" + std::to_string(id % (clientCount / groupSize)),
                             "churn" + std::to_string(id)};
    if (initChannel() != 0) {
        failure = "init";
        return;
    }
    // The flag is read between rounds only, so a round that has begun still reaches its
    // unregisterClient.
    while (!done.load()) {
        for (const char* operation : {"registerClient", "unregisterClient"}) {
            const ExchangeResult result = self.call(operation);
            if (result.code != 0 && failure.empty()) {
                failure = std::string(operation) + ": " + result.error;
            }
        }
    }
    VmQrv_Term();
}

TEST(ChannelLoadTest, ConcurrentClientsLoseAndDuplicateNothing) {
    const TempDir dir;
    ServiceProcess service(listenEndpoint(dir, "load.sock"), {"--threads", "4"});
    // Set before the first thread starts, because changing the environment while other threads
    // read it is undefined behaviour.
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "30000", 1);

    Barrier barrier(clientCount);
    // Sized once, so the references handed to the threads stay valid. Each thread writes to its
    // own element, which needs no lock, and the test reads them after the joins.
    std::vector<ClientLog> logs(clientCount);
    std::vector<std::thread> threads;
    for (int id = 0; id < clientCount; ++id) {
        threads.emplace_back(runClient, id, std::ref(barrier), std::ref(logs[id]));
    }
    std::atomic<bool> done{false};
    std::vector<std::string> churnFailures(churnCount);
    std::vector<std::thread> churners;
    for (int id = 0; id < churnCount; ++id) {
        churners.emplace_back(churn, id, std::cref(done), std::ref(churnFailures[id]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Set only after the clients are joined, so the groups keep changing for as long as events are
    // under way.
    done = true;
    for (std::thread& thread : churners) {
        thread.join();
    }
    for (const std::string& failure : churnFailures) {
        EXPECT_EQ(failure, "");
    }

    std::vector<int> inOrder(eventsPerClient);
    for (int n = 0; n < eventsPerClient; ++n) {
        inOrder[n] = n;
    }
    for (int id = 0; id < clientCount; ++id) {
        ASSERT_EQ(logs[id].failure, "") << "client " << id;
        for (int sender = 0; sender < clientCount; ++sender) {
            const bool sameGroup = sender / groupSize == id / groupSize && sender != id;
            // Comparing whole lists catches loss, doubling and wrong order at once. Client 9 must
            // have 0 to 999 from 8 and from 10 to 15, and nothing from itself or from other
            // groups.
            EXPECT_EQ(logs[id].received[sender], sameGroup ? inOrder : std::vector<int>{})
                << "client " << id << " from " << sender;
        }
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
