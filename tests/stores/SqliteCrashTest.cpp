// kill -9 of a quorvane-service on a sqlite store during a load, and a new one on the same file:
// every put that was answered is delivered, nothing acknowledged comes back, and an event comes
// twice only where its acknowledgement may not have been processed at the kill.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// Splits at each semicolon: "3;4;" gives 3 and 4. An empty answer gives an empty list, which the
// callers take as "no events", and text after the last semicolon is ignored.
std::vector<int> parse(const std::string& events) {
    std::vector<int> numbers;
    std::size_t start = 0;
    for (std::size_t end; (end = events.find(';', start)) != std::string::npos; start = end + 1) {
        numbers.push_back(std::stoi(events.substr(start, end - start)));
    }
    return numbers;
}

void useService(const ServiceProcess& service) {
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    ASSERT_EQ(initChannel(), 0);
}

TEST(SqliteCrashTest, AnsweredPutsSurviveKillAndAcknowledgedEventsStayGone) {
    TempDir dir;
    // Both services get this same store file but different sockets, so the second finds what the
    // first one left behind.
    const std::vector<std::string> store = {"--store", "sqlite:" + dir.path() + "/store.db"};
    auto service = std::make_unique<ServiceProcess>("unix:" + dir.path() + "/1.sock", store);
    useService(*service);
    const ChannelClient putter{"S", "P"};
    const ChannelClient reader{"S", "R"};
    ASSERT_EQ(putter.call("registerClient").code, 0);
    ASSERT_EQ(reader.call("registerClient").code, 0);

    std::atomic<int> answered{0}; // puts 0 .. answered-1 were answered
    std::atomic<bool> stop{false};
    // Puts go one at a time in rising order, and the count moves only after an answer has come. A
    // put cut off by the kill is thus never counted as answered.
    std::thread putting([&] {
        for (int n = 0; !stop; ++n) {
            if (putter.call("putEvents", std::to_string(n) + ";").code != 0) {
                return; // n itself may or may not have been applied
            }
            answered = n + 1;
        }
    });
    std::mutex receivedMutex;
    std::vector<int> before;    // events received before the kill, in order
    std::vector<int> lastBatch; // the last answer, whose acknowledgement may be unprocessed
    std::thread reading([&] {
        while (!stop) {
            const ExchangeResult result = reader.call("getEvents");
            if (result.code != 0) {
                return;
            }
            // The main loop reads the size of the list while this thread appends to it, so both
            // take the lock.
            const std::lock_guard<std::mutex> lock(receivedMutex);
            const std::vector<int> batch = parse(result.answer);
            before.insert(before.end(), batch.begin(), batch.end());
            // An empty answer leaves the last batch as it is, so it stays the last one that held
            // events.
            if (!batch.empty()) {
                lastBatch = batch;
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::size_t received = 0;
        {
            const std::lock_guard<std::mutex> lock(receivedMutex);
            received = before.size();
        }
        if ((answered >= 300 && received >= 100) || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The kill comes before the stop flag so that it hits the service under load. The other way
    // round, both threads could finish their calls first and nothing would be interrupted.
    service->stop(SIGKILL);
    stop = true;
    putting.join();
    reading.join();
    // Checked after the joins, when the count is final; it also catches the loop having ended at
    // its deadline.
    ASSERT_GE(answered, 300) << "the load did not get going within 60 s";

    service = std::make_unique<ServiceProcess>("unix:" + dir.path() + "/2.sock", store);
    useService(*service);
    std::vector<int> after;
    for (;;) {
        const ExchangeResult result = reader.call("getEvents");
        ASSERT_EQ(result.code, 0) << result.error;
        const std::vector<int> batch = parse(result.answer);
        if (batch.empty()) {
            break;
        }
        after.insert(after.end(), batch.begin(), batch.end());
    }

    const std::set<int> acknowledgedMaybe(lastBatch.begin(), lastBatch.end());
    std::set<int> seen(before.begin(), before.end());
    int duplicates = 0;
    // Only events of the last batch may come again. Each number is added to the set as it passes,
    // so one that comes twice after the restart is caught as well.
    for (const int n : after) {
        if (seen.count(n) != 0) {
            EXPECT_EQ(acknowledgedMaybe.count(n), 1u)
                << n << " was acknowledged before the kill and came again";
            ++duplicates;
        }
        seen.insert(n);
    }
    // Stops below the answered count: the put that was under way at the kill may be in the store
    // or not, and either is right.
    for (int n = 0; n < answered; ++n) {
        EXPECT_EQ(seen.count(n), 1u) << "answered put " << n << " was lost";
    }
    // Repeated events are expected at the front of what the new service delivers, so that many are
    // left out. With 8, 9 before the kill and 8, 9, 10 after it, two are dropped and 8, 9, 10
    // remains. A repeat further back would stay in and break the strictly rising order.
    std::vector<int> all = before;
    all.insert(all.end(), after.begin() + duplicates, after.end());
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_LT(all[i - 1], all[i]) << "out of order at " << i;
    }
    RecordProperty("answered_puts", answered.load());
    RecordProperty("delivered_twice", duplicates);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
