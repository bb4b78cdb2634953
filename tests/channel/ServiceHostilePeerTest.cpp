// quorvane-service against hostile and careless peers: each attack runs against a real server
// while a well-behaved client is served, and the server's own byte accounting stays within its
// bounds. Also the closing frame, the idle timeout and the lease over the socket (on Windows over
// TCP on the loopback).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using namespace std::chrono_literals;
using Connections = std::vector<std::unique_ptr<RawConnection>>;

constexpr std::size_t perConnectionBound = 64 * 1024;

#if !defined(_WIN32)
std::map<std::string, std::size_t> parseStats(const std::string& line) {
    std::map<std::string, std::size_t> stats;
    std::istringstream in(line);
    for (std::string field; in >> field;) {
        const std::size_t equals = field.find('=');
        if (equals != std::string::npos) {
            stats[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
        }
    }
    return stats;
}
#endif

// A server whose standard error goes to a file, so that its accounting can be asked for.
class HostileServer {
public:
    explicit HostileServer(std::vector<std::string> args) {
        if (std::find(args.begin(), args.end(), "--frame-timeout") == args.end()) {
            args.insert(args.end(), {"--frame-timeout", "0.3"});
        }
        service =
            std::make_unique<ServiceProcess>(listenEndpoint(dir, "hostile.sock"), args, errorFile);
        setenv("VMQRV_ENDPOINT", service->endpoint().c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    }
    ~HostileServer() { VmQrv_Term(); }

    const std::string& endpoint() const { return service->endpoint(); }

#if !defined(_WIN32)
    // The server's accounting as it reports it on SIGUSR1.
    std::map<std::string, std::size_t> stats() {
        ::kill(service->pid(), SIGUSR1);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(errorFile);
            const std::string written{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
            std::size_t count = 0;
            std::string last;
            // Only whole lines: the server may be writing the last one right now. Each begins
            // with its time.
            static const std::regex statsLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z stats .*)");
            for (std::size_t begin = 0, end; (end = written.find('\n', begin)) != std::string::npos;
                 begin = end + 1) {
                const std::string line = written.substr(begin, end - begin);
                if (std::regex_match(line, statsLine)) {
                    ++count;
                    last = line;
                }
            }
            if (count > reports_) {
                reports_ = count;
                return parseStats(last);
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no stats line";
        return {};
    }
#endif

    TempDir dir;
    const std::string errorFile = dir.path() + "/err.txt";
    std::unique_ptr<ServiceProcess> service;

private:
    std::size_t reports_ = 0;
};

// A well-behaved pair of clients: registers, puts, gets its event back within a few seconds
// (retrying while the server is still busy with the attack).
void expectServed(const std::string& serverId) {
    ASSERT_EQ(initChannel(), 0);
    const ChannelClient sender{serverId, "sender"}, receiver{serverId, "receiver"};
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    ExchangeResult result;
    do {
        result = receiver.call("registerClient");
        if (result.code == 0) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(result.code, 0) << result.error;
    ASSERT_EQ(sender.call("registerClient").code, 0);
    ASSERT_EQ(sender.call("putEvents", "hello;").code, 0);
    EXPECT_EQ(receiver.call("getEvents").answer, "hello;");
    VmQrv_Term();
}

struct Attack {
    const char* name;
    std::vector<std::string> args;
    std::function<void(HostileServer&, Connections&)> run;
    std::size_t queuedBound; // the most the accounting may show while the attack holds
    // The sanitizers' runtime needs descriptors of its own for its checks: with none left it
    // reports faults that are not there.
    bool needsDescriptorsOfTheSanitizers = false;
};

#ifdef __SANITIZE_ADDRESS__
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void PrintTo(const Attack& attack, std::ostream* out) {
    *out << attack.name;
}

// The attacks' checks and limits through the server's accounting and its process limits, which
// Windows does not have (the attacks skip there).
void expectQueuedAtLeast(HostileServer& server, std::size_t bytes) {
#if defined(_WIN32)
    static_cast<void>(server);
    static_cast<void>(bytes);
#else
    EXPECT_GE(server.stats().at("queued-bytes"), bytes);
#endif
}

void limitDescriptors(HostileServer& server, int count) {
#if defined(_WIN32)
    static_cast<void>(server);
    static_cast<void>(count);
#else
    const rlimit low{static_cast<rlim_t>(count), static_cast<rlim_t>(count)};
    ASSERT_EQ(::prlimit(server.service->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
#endif
}

void connectMany(HostileServer& server, Connections& connections, int count,
                 const std::string& bytes) {
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawConnection>(server.endpoint()));
        connections.back()->send(bytes);
    }
}

std::string registerFrame(const std::string& serverId, const std::string& clientId) {
    return requestFrame(operationBlock("registerClient", serverId, clientId), "r");
}

class ServiceHostilePeerTest : public testing::TestWithParam<Attack> {};

TEST_P(ServiceHostilePeerTest, AWellBehavedClientIsServedAndMemoryStaysBounded) {
#if defined(_WIN32)
    GTEST_SKIP() << "the server reports its accounting on SIGUSR1, which Windows does not have";
#endif
    if (sanitized && GetParam().needsDescriptorsOfTheSanitizers) {
        GTEST_SKIP() << "the sanitizers cannot run out of descriptors";
    }
    HostileServer server(GetParam().args);
    Connections connections;
    GetParam().run(server, connections);
    expectServed("good");
#if !defined(_WIN32)
    const auto stats = server.stats();
    EXPECT_LE(stats.at("queued-bytes"), GetParam().queuedBound);
    EXPECT_LE(stats.at("peak-queued-bytes"), GetParam().queuedBound);
    EXPECT_LE(stats.at("peak-connection-buffer-bytes"), perConnectionBound);
#endif
}

const std::string halfHeader = frameBytes(1, 1, 100, 0, 0).substr(0, 8);

INSTANTIATE_TEST_SUITE_P(
    Attacks, ServiceHostilePeerTest,
    testing::Values(
        Attack{"IdleFlood",
               {"--max-connections", "20"},
               [](HostileServer& server, Connections& c) { connectMany(server, c, 40, ""); },
               4096},
        Attack{"HalfHeaders",
               {"--max-connections", "20", "--max-unauthenticated", "20"},
               [](HostileServer& server, Connections& c) {
                   connectMany(server, c, 20, halfHeader);
                   std::this_thread::sleep_for(100ms);
                   for (auto& connection : c) {
                       EXPECT_TRUE(connection->closedByService(3000)) << "within the frame timeout";
                   }
               },
               4096},
        Attack{"TrickledFrame",
               {},
               [](HostileServer& server, Connections& c) {
                   connectMany(server, c, 1, "");
                   const std::string frame = requestFrame(operationBlock("getStatus"), "x");
                   const auto start = std::chrono::steady_clock::now();
                   bool closed = false;
                   for (std::size_t i = 0; i + 1 < frame.size() && !closed; ++i) {
                       c[0]->send(frame.substr(i, 1));
                       closed = c[0]->closedByService(20);
                   }
                   EXPECT_TRUE(closed) << "a byte every 20 ms does not hold the connection";
                   EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
               },
               4096},
        Attack{"HugeAnnouncedLengths",
               {},
               [](HostileServer& server, Connections& c) {
                   connectMany(server, c, 1, frameBytes(1, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0));
                   // Within the limits, announced but never sent: nothing is allocated for it.
                   connectMany(server, c, 8,
                               frameBytes(1, 1, 1000, 16 * 1024 * 1024 - 1000, 0) +
                                   std::string(1000, 'x'));
                   for (auto& connection : c) {
                       EXPECT_TRUE(connection->closedByService(3000));
                   }
               },
               4096},
        // The large frames of these two take longer than 0.3 s to arrive on a loaded machine
        // under the sanitizers; the service would close them as trickled.
        Attack{"FanOut",
               {"--max-total-queued-bytes", "4000000", "--frame-timeout", "10"},
               [](HostileServer& server, Connections& c) {
                   connectMany(server, c, 1, "");
                   for (int i = 0; i < 256; ++i) {
                       c[0]->send(registerFrame("fan", std::to_string(i)));
                       Frame frame;
                       ASSERT_TRUE(c[0]->readFrame(frame));
                   }
                   c[0]->send(requestFrame(operationBlock("putEvents", "fan", "0"),
                                           std::string(1 << 20, 'e')));
                   Frame frame;
                   ASSERT_TRUE(c[0]->readFrame(frame));
                   EXPECT_EQ(frame.type, 2) << frame.payload;
                   expectQueuedAtLeast(server, std::size_t{1} << 20);
               },
               (std::size_t{1} << 20) + 256 * 1024},
        Attack{"UnreadAnswers",
               {"--frame-timeout", "10"},
               [](HostileServer& server, Connections& c) {
                   connectMany(server, c, 1, "");
                   for (int i = 0; i < 17; ++i) {
                       c[0]->send(registerFrame("unread", std::to_string(i)));
                       Frame frame;
                       ASSERT_TRUE(c[0]->readFrame(frame));
                   }
                   c[0]->send(requestFrame(operationBlock("putEvents", "unread", "0"),
                                           std::string(8 << 20, 'e')));
                   Frame frame;
                   ASSERT_TRUE(c[0]->readFrame(frame));
                   for (int i = 1; i < 17; ++i) {
                       connectMany(
                           server, c, 1,
                           requestFrame(operationBlock("getEvents", "unread", std::to_string(i)),
                                        ""));
                   }
                   std::this_thread::sleep_for(100ms);
               },
               (std::size_t{8} << 20) + 64 * 1024},
        Attack{"DescriptorExhaustion",
               {"--max-connections", "1000", "--threads", "2"},
               [](HostileServer& server, Connections& c) {
                   limitDescriptors(server, 64);
                   connectMany(server, c, 100, "");
                   std::this_thread::sleep_for(100ms);
               },
               4096,
               true}),
    [](const testing::TestParamInfo<Attack>& info) { return info.param.name; });

// A client of the previous protocol knows no closing frame: it sees bytes or the end of its kept
// connection and connects anew, which the raw connection here does by hand.
TEST(ServiceTimeoutTest, AnIdleConnectionIsToldItClosesAndClientsConnectAgain) {
    HostileServer server({"--idle-timeout", "0.2"});
    RawConnection raw(server.endpoint());
    raw.send(requestFrame(operationBlock("getStatus"), "x"));
    Frame frame;
    ASSERT_TRUE(raw.readFrame(frame));
    ASSERT_TRUE(raw.readFrame(frame, 3000));
    EXPECT_EQ(frame.type, 5);
    EXPECT_TRUE(raw.closedByService());
    RawConnection again(server.endpoint());
    again.send(requestFrame(operationBlock("getStatus"), "y"));
    ASSERT_TRUE(again.readFrame(frame));
    EXPECT_EQ(frame.payload, "y");

    ASSERT_EQ(initChannel(), 0);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "one").answer, "one");
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "two").answer, "two")
        << "an idle application never sees the idle close";
}

// A request that meets the idle close is either answered and applied, or met by the closing
// frame and never applied: whichever it is, the client knows.
TEST(ServiceTimeoutTest, ARequestRacingTheIdleCloseIsAnsweredOrNotAppliedAtAll) {
    HostileServer server({"--idle-timeout", "0.03"});
    RawConnection setup(server.endpoint());
    for (const char* id : {"a", "b"}) {
        setup.send(registerFrame("race", id));
        Frame frame;
        ASSERT_TRUE(setup.readFrame(frame));
    }
    std::mt19937 random(7);
    std::string applied;
    for (int n = 0; n < 60; ++n) {
        RawConnection raw(server.endpoint());
        std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 20000));
        const std::string event = std::to_string(n) + ";";
        raw.send(requestFrame(operationBlock("putEvents", "race", "a"), event));
        Frame frame;
        ASSERT_TRUE(raw.readFrame(frame, 3000));
        if (frame.type == 2) {
            applied += event;
        } else {
            EXPECT_EQ(frame.type, 5);
        }
    }
    RawConnection reader(server.endpoint());
    reader.send(requestFrame(operationBlock("getEvents", "race", "b"), ""));
    Frame frame;
    ASSERT_TRUE(reader.readFrame(frame));
    EXPECT_EQ(frame.payload, applied);
}

TEST(ServiceLeaseTest, TwoFetchesOfOneClientNeverGetTheSameEvent) {
    HostileServer server({"--delivery-lease", "30"});
    RawConnection first(server.endpoint());
    for (const char* id : {"a", "b"}) {
        first.send(registerFrame("lease", id));
        Frame frame;
        ASSERT_TRUE(first.readFrame(frame));
    }
    first.send(requestFrame(operationBlock("putEvents", "lease", "a"), "one;"));
    Frame frame;
    ASSERT_TRUE(first.readFrame(frame));
    first.send(requestFrame(operationBlock("getEvents", "lease", "b"), ""));
    ASSERT_TRUE(first.readFrame(frame));
    EXPECT_EQ(frame.payload, "one;");
    {
        RawConnection second(server.endpoint());
        second.send(requestFrame(operationBlock("getEvents", "lease", "b"), ""));
        ASSERT_TRUE(second.readFrame(frame));
        EXPECT_EQ(frame.payload, "") << "leased to the first, unacknowledged answer";
        // The first connection begins its next exchange: its answer is abandoned.
        first.send(requestFrame(operationBlock("getStatus"), "s"));
        ASSERT_TRUE(first.readFrame(frame));
        second.send(requestFrame(operationBlock("getEvents", "lease", "b"), ""));
        ASSERT_TRUE(second.readFrame(frame));
        EXPECT_EQ(frame.payload, "one;") << "an abandoned answer gives its events back";
    }
    // The second connection was lost before acknowledging: once the service has seen that, the
    // events come again.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        first.send(requestFrame(operationBlock("getEvents", "lease", "b"), ""));
        ASSERT_TRUE(first.readFrame(frame));
    } while (frame.payload.empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(frame.payload, "one;");
    first.send(frameBytes(1, 4, 0, 0, static_cast<std::uint32_t>(frame.value)));
    first.send(requestFrame(operationBlock("getEvents", "lease", "b"), ""));
    ASSERT_TRUE(first.readFrame(frame));
    EXPECT_EQ(frame.payload, "") << "acknowledged: never again";
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
