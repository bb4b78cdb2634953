// The channel given several endpoints, against quorvane-service processes and peers that refuse
// or never answer a connection: it moves on from those it cannot reach, within its connect
// timeout and the overall one, starts at a random endpoint, and says what it tried when none
// can be reached. On Windows over TCP on the loopback, ports that nothing listens on standing for
// the missing Unix sockets; the peers that never answer and the forked processes are POSIX only.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#if defined(_WIN32)
#include <asio/error.hpp>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/PeerSocket.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SharedClientsText.h"
#if !defined(_WIN32)
#include "tests/support/StalledListener.h"
#endif

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(_WIN32)
// "tcp:127.0.0.1:PORT" of a port that nothing listens on (one the system has just handed out and
// taken back). On Windows, which has no Unix sockets, such ports stand for the missing sockets.
std::string refusingEndpoint() {
    std::string endpoint;
    closeSocket(listenOn("tcp:127.0.0.1:0", endpoint));
    return endpoint;
}
#endif

// What the channel says of an endpoint that refuses the connection, and of a missing socket: on
// Windows the system's text for a refused connection, as the channel's sockets give it.
#if defined(_WIN32)
const std::string refusedReason = asio::error_code(asio::error::connection_refused).message();
const std::string missingReason = refusedReason;
#else
const std::string refusedReason = "Connection refused";
const std::string missingReason = "No such file or directory";
#endif

void useEndpoints(const std::string& endpoints, const char* timeoutMs, const char* connectMs) {
    setenv("VMQRV_ENDPOINT", endpoints.c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", timeoutMs, 1);
    setenv("VMQRV_CONNECT_TIMEOUT_MS", connectMs, 1);
}

// The texts the channel may give when it tries the endpoints "ENDPOINT: reason" of @p tried,
// starting at any of them: each turn of the list.
std::vector<std::string> eachTurn(const std::string& prefix,
                                  const std::vector<std::string>& tried) {
    std::vector<std::string> texts;
    for (std::size_t start = 0; start < tried.size(); ++start) {
        std::string text = prefix;
        for (std::size_t step = 0; step < tried.size(); ++step) {
            text += (step == 0 ? "" : "; ") + tried[(start + step) % tried.size()];
        }
        texts.push_back(text);
    }
    return texts;
}

// Asks the service on @p place directly, not through the channel (whose connection stays
// as it is), whether it has the client registered.
bool registeredAt(const std::string& place, const ChannelClient& client) {
    RawConnection raw(place);
    raw.send(
        requestFrame(operationBlock("getSharedClients", client.serverId, client.clientId), ""));
    Frame answer;
    return raw.readFrame(answer) && answer.type == 2;
}

#if !defined(_WIN32)
// How many clients of @p serverId the service on @p socketPath has, a probe of its own aside.
std::size_t clientsAt(const std::string& socketPath, const std::string& serverId) {
    RawConnection raw(socketPath);
    raw.send(requestFrame(operationBlock("registerClient", serverId, "probe"), ""));
    Frame answer;
    if (!raw.readFrame(answer)) {
        return 0;
    }
    std::size_t count = 0;
    for (std::size_t at = answer.payload.find("<ns0:sharedClients>"); at != std::string::npos;
         at = answer.payload.find("<ns0:sharedClients>", at + 1)) {
        ++count;
    }
    return count;
}
#endif

class ChannelEndpointListTest : public testing::Test {
protected:
    void TearDown() override {
        VmQrv_Term();
        unsetenv("VMQRV_CONNECT_TIMEOUT_MS");
    }

    // A new connection under the latest settings, as a new thread or process would make.
    ExchangeResult freshCall(const ChannelClient& client, const std::string& operation) {
        VmQrv_Term();
        EXPECT_EQ(initChannel(), 0);
        return client.call(operation);
    }

    TempDir dir_;
#if defined(_WIN32)
    const std::string absent_ = refusingEndpoint();
    const std::string absentToo_ = refusingEndpoint();
#else
    const std::string absent_ = "unix:" + dir_.path() + "/absent.sock";
    const std::string absentToo_ = "unix:" + dir_.path() + "/absent-too.sock";
#endif
    const std::string refusing_ = refusingEndpoint();
};

TEST_F(ChannelEndpointListTest, EndpointsThatCannotBeReachedAreSkippedOnTheWayToALiveOne) {
    const ServiceProcess live(listenEndpoint(dir_, "live.sock"));
    // White space around the items is no part of them.
    useEndpoints(absent_ + " , " + refusing_ + ",\t" + absentToo_ + ", " + live.endpoint() + " ",
                 "10000", "2000");
    // Each new connection starts at a random endpoint, most of them at an unreachable one.
    std::vector<std::string> registered;
    for (int round = 0; round < 8; ++round) {
        const ChannelClient client{"skip", "c" + std::to_string(round)};
        const ExchangeResult result = freshCall(client, "registerClient");
        ASSERT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.answer, sharedClientsDocument(registered));
        registered.push_back(client.clientId);
    }
}

TEST_F(ChannelEndpointListTest, NoneReachableFailsNamingEveryEndpointTriedAndWhy) {
    useEndpoints(absent_ + "," + refusing_ + "," + absentToo_, "10000", "2000");
    const ExchangeResult result = freshCall({"none", "a"}, "registerClient");
    EXPECT_EQ(result.code, -2996);
    EXPECT_THAT(result.error, testing::AnyOfArray(eachTurn("cannot connect to any of 3 endpoints: ",
                                                           {absent_ + ": " + missingReason,
                                                            refusing_ + ": " + refusedReason,
                                                            absentToo_ + ": " + missingReason})));
    // One endpoint alone says what it always said.
    useEndpoints(refusing_, "10000", "2000");
    EXPECT_EQ(freshCall({"none", "a"}, "registerClient").error,
              "cannot connect to " + refusing_ + ": " + refusedReason);
}

TEST_F(ChannelEndpointListTest,
       AnEndpointThatNeverCompletesAConnectionIsLeftAfterTheConnectTimeout) {
#if defined(_WIN32)
    GTEST_SKIP() << "the peer that never completes a connection (StalledListener) is POSIX only";
#else
    const StalledListener stalled;
    useEndpoints(stalled.endpoint(), "20000", "200");
    const auto start = Clock::now();
    const ExchangeResult alone = freshCall({"stalled", "a"}, "registerClient");
    const auto took = Clock::now() - start;
    EXPECT_EQ(alone.code, -2996);
    EXPECT_EQ(alone.error, "cannot connect to " + stalled.endpoint() +
                               ": no connection within 200 ms (VMQRV_CONNECT_TIMEOUT_MS)");
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(5000)) << "bounded by the connect timeout, not the overall one";

    const ServiceProcess live("tcp:127.0.0.1:0");
    useEndpoints(stalled.endpoint() + "," + live.endpoint(), "20000", "200");
    const auto listStart = Clock::now();
    for (int round = 0; round < 4; ++round) {
        const ExchangeResult result = freshCall({"stalled", "a"}, "registerClient");
        EXPECT_EQ(result.code, 0) << result.error;
    }
    EXPECT_LT(Clock::now() - listStart, milliseconds(5000));
#endif
}

struct OutOfTimeCase {
    const char* name;
    const char* timeoutMs;
    const char* connectMs;
    int code;
    std::vector<std::string> reasons; // of the endpoints in the order they are tried
    int leastMs;                      // the least time the walk can take
};

void PrintTo(const OutOfTimeCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelEndpointTimeoutTest : public ChannelEndpointListTest,
                                   public testing::WithParamInterface<OutOfTimeCase> {};

// The overall timeout bounds the whole walk: the attempt it cuts short and those not made are
// named as such.
TEST_P(ChannelEndpointTimeoutTest, BoundsTheWalkOverEndpointsThatNeverAnswer) {
#if defined(_WIN32)
    GTEST_SKIP() << "the peers that never complete a connection (StalledListener) are POSIX only";
#else
    const OutOfTimeCase& c = GetParam();
    std::vector<std::unique_ptr<StalledListener>> stalled;
    std::string endpoints;
    for (std::size_t i = 0; i < c.reasons.size(); ++i) {
        stalled.push_back(std::make_unique<StalledListener>());
        endpoints += (i == 0 ? "" : ",") + stalled.back()->endpoint();
    }
    useEndpoints(endpoints, c.timeoutMs, c.connectMs);
    const auto start = Clock::now();
    const ExchangeResult result = freshCall({"late", "a"}, "registerClient");
    const auto took = Clock::now() - start;
    EXPECT_EQ(result.code, c.code);
    // The walk starts at any of them; the reasons follow the order of the walk.
    std::vector<std::string> texts;
    for (std::size_t first = 0; first < stalled.size(); ++first) {
        std::string text =
            "cannot connect to any of " + std::to_string(stalled.size()) + " endpoints: ";
        for (std::size_t step = 0; step < stalled.size(); ++step) {
            text += (step == 0 ? "" : "; ") + stalled[(first + step) % stalled.size()]->endpoint() +
                    ": " + c.reasons[step];
        }
        texts.push_back(text);
    }
    EXPECT_THAT(result.error, testing::AnyOfArray(texts));
    EXPECT_GE(took, milliseconds(c.leastMs));
    EXPECT_LT(took, milliseconds(5000));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Walks, ChannelEndpointTimeoutTest,
    testing::Values(OutOfTimeCase{"OverallBeforeTheConnectTimeout",
                                  "300",
                                  "5000",
                                  -2998,
                                  {"no progress within 300 ms (VMQRV_TIMEOUT_MS)",
                                   "not tried, the 300 ms (VMQRV_TIMEOUT_MS) had passed"},
                                  300},
                    OutOfTimeCase{"OverallAfterOneConnectTimeout",
                                  "300",
                                  "200",
                                  -2998,
                                  {"no connection within 200 ms (VMQRV_CONNECT_TIMEOUT_MS)",
                                   "no progress within 300 ms (VMQRV_TIMEOUT_MS)",
                                   "not tried, the 300 ms (VMQRV_TIMEOUT_MS) had passed"},
                                  300},
                    OutOfTimeCase{"EachWithinTheConnectTimeout",
                                  "10000",
                                  "150",
                                  -2996,
                                  {"no connection within 150 ms (VMQRV_CONNECT_TIMEOUT_MS)",
                                   "no connection within 150 ms (VMQRV_CONNECT_TIMEOUT_MS)"},
                                  300}),
    [](const testing::TestParamInfo<OutOfTimeCase>& info) { return info.param.name; });

// A kept connection that breaks is replaced by walking the list: past the endpoint that is gone.
TEST_F(ChannelEndpointListTest, ABrokenKeptConnectionMovesOnToTheNextEndpoint) {
    auto firstService = std::make_unique<ServiceProcess>(listenEndpoint(dir_, "first.sock"));
    auto secondService = std::make_unique<ServiceProcess>(listenEndpoint(dir_, "second.sock"));
    const std::string first = firstService->endpoint();
    const std::string second = secondService->endpoint();
    useEndpoints(first + "," + second, "10000", "2000");
    const ChannelClient client{"moving", "a"};
    ASSERT_EQ(freshCall(client, "registerClient").code, 0);
    const bool onFirst = registeredAt(first, client);
    ASSERT_NE(onFirst, registeredAt(second, client)) << "registered at exactly one service";

    (onFirst ? firstService : secondService)->kill();
    const ExchangeResult again = client.call("registerClient");
    ASSERT_EQ(again.code, 0) << again.error;
    EXPECT_EQ(again.answer, sharedClientsDocument({}));
    EXPECT_TRUE(registeredAt(onFirst ? second : first, client));
    EXPECT_EQ(client.call("getSharedClients").code, 0) << "the new connection is kept";
}

// Each process starts at a random endpoint: even processes forked from one that has connected
// already, which share all of its memory.
TEST_F(ChannelEndpointListTest, ConnectionsOfManyProcessesSpreadOverTheEndpoints) {
#if defined(_WIN32)
    GTEST_SKIP() << "the processes are forked, which Windows cannot do";
#else
    const std::string first = dir_.path() + "/first.sock";
    const std::string second = dir_.path() + "/second.sock";
    const ServiceProcess firstService("unix:" + first);
    const ServiceProcess secondService("unix:" + second);
    useEndpoints("unix:" + first + ",unix:" + second, "10000", "2000");
    ASSERT_EQ(freshCall({"spread", "parent"}, "getStatus").code, 0);
    VmQrv_Term();

    constexpr int processes = 24;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const ChannelClient client{"spread", "p" + std::to_string(i)};
            _exit(initChannel() == 0 && client.call("registerClient").code == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (const pid_t child : children) {
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(child, SIGKILL);
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The chance that all chose the same of two is 2 in 2^24.
    const std::size_t atFirst = clientsAt(first, "spread");
    const std::size_t atSecond = clientsAt(second, "spread");
    EXPECT_EQ(atFirst + atSecond, std::size_t{processes});
    EXPECT_GT(atFirst, 0u);
    EXPECT_GT(atSecond, 0u);
#endif
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
