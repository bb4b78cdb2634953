// quorvane-service stopped by SIGTERM while it serves: it accepts nothing more, answers what is
// in progress, and what it answered holds: an answered put's events reach every fetch of its
// recipients that began after the answer, and every answered fetch is whole. Its cases stop the
// server with POSIX signals: they skip on Windows with the reason.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

#if !defined(_WIN32)
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int groupCount = 3;
constexpr int consumersPerGroup = 2;
constexpr int putsBeforeTheStop = 100; // answered puts of each producer before SIGTERM

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Waits until the condition holds or the time is up; true when it holds.
template <typename Condition> bool waitUntil(Condition condition, Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct AnsweredPut {
    int number;
    Clock::time_point answered;
};

struct Fetch {
    Clock::time_point began;
    std::string events;
};

struct Group {
    std::mutex mutex;
    std::vector<AnsweredPut> puts;
    std::vector<std::vector<Fetch>> fetches{consumersPerGroup};
    std::atomic<int> answeredPuts{0};
};

// Puts "<number>;" until a put fails (the server has stopped).
void produce(const std::string& serverId, Group& group) {
    const ChannelClient self{serverId, "producer"};
    if (initChannel() != 0 || self.call("registerClient").code != 0) {
        return;
    }
    for (int n = 0;; ++n) {
        if (self.call("putEvents", std::to_string(n) + ";").code != 0) {
            break;
        }
        const std::lock_guard<std::mutex> lock(group.mutex);
        group.puts.push_back({n, Clock::now()});
        ++group.answeredPuts;
    }
    VmQrv_Term();
}

// Fetches until a fetch fails, keeping each answered fetch with the time it began.
void consume(const std::string& serverId, int index, Group& group) {
    const ChannelClient self{serverId, "consumer" + std::to_string(index)};
    if (initChannel() != 0) {
        return;
    }
    for (;;) {
        const Clock::time_point began = Clock::now();
        const ExchangeResult got = self.call("getEvents", "");
        if (got.code != 0) {
            break;
        }
        const std::lock_guard<std::mutex> lock(group.mutex);
        group.fetches[index].push_back({began, got.answer});
    }
    VmQrv_Term();
}
#endif

TEST(ServerShutdownTest, SigtermDuringALoadLosesNothingThatWasAnswered) {
#if defined(_WIN32)
    GTEST_SKIP() << "the server is stopped with SIGTERM, which Windows does not have";
#else
    const TempDir dir;
    const std::string socket = dir.path() + "/stop.sock";
    ServiceProcess service("unix:" + socket, {"--threads", "3", "--shutdown-timeout", "10"});
    setenv("VMQRV_ENDPOINT", service.endpoint().c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);

    // The consumers register before any put, so that every answered put is queued for them.
    std::vector<Group> groups(groupCount);
    ASSERT_EQ(initChannel(), 0);
    for (int g = 0; g < groupCount; ++g) {
        for (int c = 0; c < consumersPerGroup; ++c) {
            const ChannelClient consumer{"stop" + std::to_string(g),
                                         "consumer" + std::to_string(c)};
            ASSERT_EQ(consumer.call("registerClient").code, 0);
        }
    }
    VmQrv_Term();
    std::vector<std::thread> threads;
    for (int g = 0; g < groupCount; ++g) {
        const std::string serverId = "stop" + std::to_string(g);
        threads.emplace_back(produce, serverId, std::ref(groups[g]));
        for (int c = 0; c < consumersPerGroup; ++c) {
            threads.emplace_back(consume, serverId, c, std::ref(groups[g]));
        }
    }
    const bool loaded = waitUntil([&] {
        for (const Group& group : groups) {
            if (group.answeredPuts.load() < putsBeforeTheStop) {
                return false;
            }
        }
        return true;
    });
    const auto stopped = Clock::now();
    const int status = service.stop(SIGTERM);
    const auto stopTook = Clock::now() - stopped;
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(loaded) << "the load did not get going";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(stopTook, 10s + 5s) << "within the shutdown timeout";
    EXPECT_FALSE(exists(socket));

    for (int g = 0; g < groupCount; ++g) {
        const Group& group = groups[g];
        for (int c = 0; c < consumersPerGroup; ++c) {
            SCOPED_TRACE("group " + std::to_string(g) + ", consumer " + std::to_string(c));
            std::vector<int> received;
            Clock::time_point lastFetch{};
            for (const Fetch& fetch : group.fetches[c]) {
                std::istringstream in(fetch.events);
                for (std::string event; std::getline(in, event, ';');) {
                    received.push_back(std::stoi(event));
                }
                EXPECT_TRUE(fetch.events.empty() || fetch.events.back() == ';')
                    << "a fetch answered whole: \"" << fetch.events << "\"";
                lastFetch = fetch.began;
            }
            for (std::size_t i = 0; i < received.size(); ++i) {
                ASSERT_EQ(received[i], static_cast<int>(i)) << "in order, none lost or doubled";
            }
            // Every put answered before the last answered fetch began was in a fetch.
            for (const AnsweredPut& put : group.puts) {
                if (put.answered < lastFetch) {
                    EXPECT_LT(put.number, static_cast<int>(received.size()))
                        << "put " << put.number << " was answered and never fetched";
                }
            }
        }
    }
#endif
}

// A request whose bytes are arriving when the stop comes is read to its end and answered; the
// connection is then closed with the closing frame, and the server exits.
TEST(ServerShutdownTest, ARequestInProgressIsAnsweredThenTheConnectionIsClosed) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "the server is stopped with SIGTERM on a Unix socket, which Windows does not have";
#else
    const TempDir dir;
    const std::string socket = dir.path() + "/stop.sock";
    ServiceProcess service("unix:" + socket, {"--threads", "2"});
    RawConnection idle(socket);
    RawConnection busy(socket);
    busy.send(requestFrame(operationBlock("registerClient", "S", "a"), "r"));
    Frame frame;
    ASSERT_TRUE(busy.readFrame(frame));
    const std::string put = requestFrame(operationBlock("putEvents", "S", "a"), "event;");
    busy.send(put.substr(0, put.size() / 2));
    ASSERT_TRUE(busy.receivedByService()) << "the server has begun to read the request";

    ::kill(service.pid(), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return !exists(socket); })) << "it stops accepting";
    ASSERT_TRUE(idle.readFrame(frame));
    EXPECT_EQ(frame.type, 5) << "an idle connection is closed at once, with the closing frame";

    busy.send(put.substr(put.size() / 2));
    ASSERT_TRUE(busy.readFrame(frame));
    EXPECT_EQ(frame.type, 2) << frame.payload;
    ASSERT_TRUE(busy.readFrame(frame));
    EXPECT_EQ(frame.type, 5);
    const int status = service.waitForEnd();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// An answer that is never acknowledged holds the stop for the shutdown timeout, no longer; a
// second SIGTERM ends the wait at once.
TEST(ServerShutdownTest, AnUnacknowledgedAnswerHoldsTheStopOnlyForTheTimeout) {
#if defined(_WIN32)
    GTEST_SKIP()
        << "the server is stopped with SIGTERM on a Unix socket, which Windows does not have";
#else
    for (const bool secondSignal : {false, true}) {
        SCOPED_TRACE(secondSignal ? "second SIGTERM" : "timeout");
        const TempDir dir;
        const std::string socket = dir.path() + "/stop.sock";
        ServiceProcess service("unix:" + socket, {"--shutdown-timeout", secondSignal ? "60" : "1"});
        RawConnection raw(socket);
        Frame frame;
        for (const std::string& request :
             {requestFrame(operationBlock("registerClient", "S", "a"), "r"),
              requestFrame(operationBlock("registerClient", "S", "b"), "r"),
              requestFrame(operationBlock("putEvents", "S", "a"), "e;"),
              requestFrame(operationBlock("getEvents", "S", "b"), "")}) {
            raw.send(request);
            ASSERT_TRUE(raw.readFrame(frame));
        }
        ASSERT_EQ(frame.payload, "e;");
        const auto stopped = Clock::now();
        ::kill(service.pid(), SIGTERM);
        if (secondSignal) {
            ASSERT_TRUE(waitUntil([&] { return !exists(socket); }));
            ::kill(service.pid(), SIGTERM);
        }
        const int status = service.waitForEnd();
        const auto took = Clock::now() - stopped;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!secondSignal) {
            EXPECT_GE(took, 1s) << "it waited for the acknowledgement";
        }
        EXPECT_LT(took, 20s) << "the timeout of 1 s, or the second signal, ended the wait";
        EXPECT_TRUE(raw.closedByService(5000));
    }
#endif
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
