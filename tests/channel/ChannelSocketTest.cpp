// The channel over a real Unix socket (and TCP) to a quorvane-service process; on Windows, which
// has no Unix sockets, over TCP on the loopback.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <tuple>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SharedClientsText.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// Gives the name of the running test, which serves as its server ID on the shared service, so that
// tests do not meet one another's registrations or queues. gtest has no current test outside a
// running one, so this must not be called from static initialisers or suite set-up.
std::string testServerId() {
    return testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Has to run before initChannel, which is where the channel reads these variables. The final 1
// passed to setenv overwrites whatever an earlier test left in the environment.
void useEndpoint(const std::string& endpoint, const char* timeoutMs = "10000") {
    setenv("VMQRV_ENDPOINT", endpoint.c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", timeoutMs, 1);
}

// One server for the whole suite, on a socket in a temporary directory.
class ChannelSocketTest : public testing::Test {
protected:
    // The directory has to exist before the service can put its socket there. The derived
    // hostile-frame suite inherits this function and gtest runs it once per suite, so that suite
    // starts a service of its own in the same static members.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        socketPath = dir->path() + "/service.sock";
        service = std::make_unique<ServiceProcess>(listenEndpoint(*dir, "service.sock"));
    }
    // The reverse of the set-up: the process ends first, because its socket lies inside the
    // directory.
    static void TearDownTestSuite() {
        service.reset();
        dir.reset();
    }
    void SetUp() override {
        useEndpoint(service->endpoint());
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(initChannel(), 0);
    }
    void TearDown() override { VmQrv_Term(); }

    static std::unique_ptr<TempDir> dir;
    static std::string socketPath;
    static std::unique_ptr<ServiceProcess> service;
    // gtest builds a new fixture object for each test, so this is set anew while that test is the
    // current one.
    const std::string server_ = testServerId();
};

// The service learns that a connection is gone on its own thread, some time after the client has
// closed it; until then the events of an answer it left unread stay leased to it.
std::string eventsOnceReleased(const ChannelClient& client) {
    // Polls for at most five seconds. An empty answer is taken to mean that the lease still
    // stands, and the first answer with events ends the loop, so they are fetched once. If the
    // time runs out the result is the empty string, which then fails the caller's comparison.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string answer = client.call("getEvents").answer;
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        answer = client.call("getEvents").answer;
    }
    return answer;
}

std::unique_ptr<TempDir> ChannelSocketTest::dir;
std::string ChannelSocketTest::socketPath;
std::unique_ptr<ServiceProcess> ChannelSocketTest::service;

TEST_F(ChannelSocketTest, ReadyLineNamesTheEndpoint) {
#if defined(_WIN32)
    GTEST_SKIP() << "Unix sockets are not offered on Windows (TcpOnLoopback reads a TCP one)";
#endif
    // The service reports the socket path it was given, with the scheme in front.
    EXPECT_EQ(service->endpoint(), "unix:" + socketPath);
}

TEST_F(ChannelSocketTest, StatusComesBackInPieces) {
    const std::string body(100000, 's');
    const ExchangeResult result = runExchange(operationBlock("getStatus"), body);
    ASSERT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.handshakes, (std::vector<int>{19, 20}));
    // The answer is handed over in pieces of at most 16384 bytes: 100000 = 6 * 16384 + 1696, hence
    // seven pieces, the last of 1696 bytes.
    EXPECT_EQ(result.pieces.size(), 7u);
    EXPECT_EQ(result.pieces.back(), 100000 - 6 * 16384);
    EXPECT_EQ(result.answer, body);
}

// Two server IDs are filled in alternation, so a mix-up between them would show in the lists. The
// answer to a registration names the members already there under the same server ID, in order of
// registration and without the caller: a finds nobody, b finds a, c finds a and b.
TEST_F(ChannelSocketTest, RegistrationListsForSeveralClientsAndServerIds) {
    const ChannelClient a{server_ + "1", "a"}, b{server_ + "1", "b"}, c{server_ + "1", "c"};
    const ChannelClient x{server_ + "2", "x"}, y{server_ + "2", "y"};
    EXPECT_EQ(a.call("registerClient").answer, sharedClientsDocument({}));
    EXPECT_EQ(x.call("registerClient").answer, sharedClientsDocument({}));
    EXPECT_EQ(b.call("registerClient").answer, sharedClientsDocument({"a"}));
    EXPECT_EQ(y.call("registerClient").answer, sharedClientsDocument({"x"}));
    EXPECT_EQ(c.call("registerClient").answer, sharedClientsDocument({"a", "b"}));
    EXPECT_EQ(a.call("getSharedClients").answer, sharedClientsDocument({"b", "c"}));
    // Leaving is answered with the members that stay, and from then on the lists of the others
    // lack b, while the second server ID is untouched.
    EXPECT_EQ(b.call("unregisterClient").answer, sharedClientsDocument({"a", "c"}));
    EXPECT_EQ(c.call("getSharedClients").answer, sharedClientsDocument({"a"}));
    EXPECT_EQ(y.call("getSharedClients").answer, sharedClientsDocument({"x"}));
    // Once unregistered, b is refused by name instead of getting an empty list, so callers can
    // tell "unknown" from "alone".
    const ExchangeResult gone = b.call("getSharedClients");
    EXPECT_EQ(gone.code, -3017);
    EXPECT_EQ(gone.error, "client \"b\" of server ID \"" + server_ + "1\" is not registered");
}

TEST_F(ChannelSocketTest, EventsReachEveryOtherMemberInOrderExactlyOnce) {
    const ChannelClient a{server_, "a"}, b{server_, "b"}, c{server_, "c"};
    for (const ChannelClient* client : {&a, &b, &c}) {
        ASSERT_EQ(client->call("registerClient").code, 0);
    }
    // The answer to putEvents names the receivers, which are the other members. The sender's own
    // events do not come back to it, so a, which sends a1 and a2, later receives just b1.
    EXPECT_EQ(a.call("putEvents", "a1;").answer, sharedClientsDocument({"b", "c"}));
    EXPECT_EQ(b.call("putEvents", "b1;").answer, sharedClientsDocument({"a", "c"}));
    EXPECT_EQ(a.call("putEvents", "a2;").answer, sharedClientsDocument({"b", "c"}));
    // What has queued up arrives as one string in the order of sending, joined without a
    // separator; the semicolons belong to the test's own events.
    EXPECT_EQ(c.call("getEvents").answer, "a1;b1;a2;");
    EXPECT_EQ(b.call("getEvents").answer, "a1;a2;");
    EXPECT_EQ(a.call("getEvents").answer, "b1;");
    // The second round finds empty queues, so the first round's answers were acknowledged as they
    // were read.
    for (const ChannelClient* client : {&a, &b, &c}) {
        EXPECT_EQ(client->call("getEvents").answer, "") << client->clientId;
    }
}

// Frames of several MiB go out and come in with as few system calls as the socket allows; every
// byte must still arrive in its place.
TEST_F(ChannelSocketTest, LargeEventsTravelWholeAndInOrder) {
    const ChannelClient a{server_, "a"}, b{server_, "b"};
    ASSERT_EQ(a.call("registerClient").code, 0);
    ASSERT_EQ(b.call("registerClient").code, 0);
    // The odd 17 bytes keep the length off a multiple of common buffer sizes, so the last read or
    // write is a short one.
    std::string events(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t index = 0; index < events.size(); ++index) {
        // Gives printable characters from '!' to 'z', that is 33 + 0 to 33 + 89. The term index *
        // 7 alone would repeat every 90 bytes; index / 4099 shifts the pattern by one at each
        // further block, so that misplaced data is less likely to match. Index 1 gives 33 + 7 =
        // 40, index 4099 gives 33 + 28694 % 90 = 107.
        events[index] = static_cast<char>('!' + (index * 7 + index / 4099) % 90);
    }
    ASSERT_EQ(a.call("putEvents", events).code, 0);
    const ExchangeResult got = b.call("getEvents");
    ASSERT_EQ(got.code, 0) << got.error;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two strings of 3 MiB.
    EXPECT_TRUE(got.answer == events) << "got " << got.answer.size() << " bytes";
}

// Events leave the queue on acknowledgement, not on sending. Two readers in turn break off within
// the answer, one through the channel and one on a raw socket, and the full 50000 bytes must still
// be there for the third.
TEST_F(ChannelSocketTest, CutOffGetEventsLeavesTheEventsQueued) {
    const ChannelClient a{server_, "a"}, b{server_, "b"};
    a.call("registerClient");
    b.call("registerClient");
    const std::string events(50000, 'e');
    ASSERT_EQ(a.call("putEvents", events).code, 0);

    // The reading side drops its connection in the middle of the answer.
    EXPECT_EQ(b.call("getEvents", "", Finish::firstPiece).pieces, std::vector<int>{16384});
    // The calls through b at the end of the test run without another initChannel, and TearDown
    // then ends the channel a second time.
    VmQrv_Term();
    // A client reads part of the answer frame off the socket and vanishes (once the service has
    // released the first cut-off answer's events, it gets them in an answer of its own).
    bool cutOff = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each turn uses a new connection, which the destructor of raw closes at the end of the turn.
    // An answer without events means the service has not yet released the first lease, so the loop
    // waits and asks again.
    while (!cutOff && std::chrono::steady_clock::now() < deadline) {
        RawConnection raw(service->endpoint());
        raw.send(requestFrame(operationBlock("getEvents", server_, "b"), ""));
        std::string header;
        ASSERT_TRUE(raw.readBytes(header, 16));
        // Bytes 4 to 7 of the frame header hold the first of the two payload lengths; four zero
        // bytes there are read as an answer without events.
        const bool holdsEvents = header.substr(4, 4) != std::string(4, '\0');
        std::string part;
        // Takes 1000 of the 50000 bytes and sends no acknowledgement, so closing the connection
        // leaves the delivery unfinished.
        cutOff = holdsEvents && raw.readBytes(part, 1000);
        if (!holdsEvents) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(cutOff) << "the events of the first cut-off answer were never released";
    EXPECT_EQ(eventsOnceReleased(b), events) << "still queued after both cut-offs";
    EXPECT_EQ(b.call("getEvents").answer, "") << "acknowledged events never come again";
}

// Plays the client's side by hand to control the acknowledgement: first one with a wrong token,
// then the right one followed at once by the close.
TEST_F(ChannelSocketTest, AcknowledgementCountsEvenWhenTheConnectionEndsRightAfter) {
    const ChannelClient a{server_, "a"}, b{server_, "b"};
    a.call("registerClient");
    b.call("registerClient");
    a.call("putEvents", "once;");
    {
        RawConnection raw(service->endpoint());
        raw.send(requestFrame(operationBlock("getEvents", server_, "b"), ""));
        Frame answer;
        ASSERT_TRUE(raw.readFrame(answer));
        EXPECT_EQ(answer.type, 2);
        EXPECT_EQ(answer.payload, "once;");
        EXPECT_NE(answer.value, 0) << "an answer with events carries a delivery token";
        // A frame of type 4 acknowledges a delivery by repeating its token in the value field.
        // With the token off by one the service must keep the events, which the next request on
        // this connection shows.
        raw.send(frameBytes(1, 4, 0, 0, static_cast<std::uint32_t>(answer.value + 1)));
        raw.send(requestFrame(operationBlock("getEvents", server_, "b"), ""));
        ASSERT_TRUE(raw.readFrame(answer));
        EXPECT_EQ(answer.payload, "once;") << "an acknowledgement with a foreign token is void";
        // The second readFrame has overwritten answer, so this is the token of the repeated
        // delivery. The block ends right here and closes the socket, so the service may find the
        // acknowledgement and the end of the connection together.
        raw.send(frameBytes(1, 4, 0, 0, static_cast<std::uint32_t>(answer.value)));
    }
    // Needs no polling, unlike the cut-off test: an acknowledged delivery is gone, so an empty
    // answer is the expected one from the start.
    EXPECT_EQ(b.call("getEvents").answer, "");
}

// One case of input that breaks the wire format. The name also becomes part of the gtest name, so
// it may hold only letters, digits and underscores, and must be unique in the list.
struct HostileFrame {
    const char* name;
    std::string bytes;
    const char* failure; // the failure text, or nullptr when the service just waits
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostileFrame. Without it gtest would print the raw bytes of the object as the parameter.
void PrintTo(const HostileFrame& frame, std::ostream* out) {
    *out << frame.name;
}

// Adds the parameter to the socket fixture, so that every case runs against the same service
// process and would notice if an earlier case had harmed it.
class ChannelHostileFrameTest : public ChannelSocketTest,
                                public testing::WithParamInterface<HostileFrame> {};

// Sends the bytes on a raw connection while client a works through the channel. Broken input is
// answered with an error frame of type 3 and code -751, then the connection is closed; merely
// incomplete input gets no answer. In both cases a must be served while the raw connection object
// still exists and after it has gone.
TEST_P(ChannelHostileFrameTest, IsRefusedWhileOtherClientsGoOn) {
    const ChannelClient a{server_ + GetParam().name, "a"};
    ASSERT_EQ(a.call("registerClient").code, 0);
    {
        RawConnection raw(service->endpoint());
        raw.send(GetParam().bytes);
        // For incomplete input there is nothing to read: waiting for a frame would just run into
        // the timeout.
        if (GetParam().failure != nullptr) {
            Frame frame;
            ASSERT_TRUE(raw.readFrame(frame));
            EXPECT_EQ(frame.type, 3);
            EXPECT_EQ(frame.value, -751);
            EXPECT_EQ(frame.payload, GetParam().failure);
            EXPECT_TRUE(raw.closedByService());
        }
        EXPECT_EQ(a.call("getSharedClients").code, 0) << "while the hostile client is connected";
    }
    EXPECT_EQ(a.call("getSharedClients").code, 0);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "still here").answer, "still here");
}

// The last two cases are unfinished rather than wrong: 6 of the 16 header bytes, and a header
// promising 1000 + 1000 payload bytes followed by 3. The explicit length 6 is needed because the
// literal contains zero bytes; built from the pointer alone the string would end after four.
// AcknowledgementWithPayload announces 5 bytes and sends them, so the type is at fault there and
// not the length.
INSTANTIATE_TEST_SUITE_P(
    Frames, ChannelHostileFrameTest,
    testing::Values(
        HostileFrame{"NotAFrame", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
                     "malformed frame: not a frame of this wire format (bad magic)"},
        HostileFrame{"OtherVersion", frameBytes(9, 1, 0, 0, 0),
                     "malformed frame: unsupported wire format version 9 (this side speaks "
                     "version 1)"},
        HostileFrame{"UnknownType", frameBytes(1, 77, 0, 0, 0),
                     "malformed frame: unknown frame type 77"},
        HostileFrame{"AnswerFromClient", frameBytes(1, 2, 0, 0, 0),
                     "malformed frame: a frame of type 2 where a request belongs"},
        HostileFrame{"AcknowledgementWithPayload", frameBytes(1, 4, 5, 0, 0) + "12345",
                     "malformed frame: frame type 4 with a payload it cannot carry"},
        HostileFrame{"TruncatedHeader", std::string("VQ\x01\x01\x00\x00", 6), nullptr},
        HostileFrame{"PromisedPayloadNeverSent", frameBytes(1, 1, 1000, 1000, 0) + "Ope", nullptr}),
    [](const testing::TestParamInfo<HostileFrame>& info) { return info.param.name; });

// Here the frame itself is well formed and only its header block is bad. Such a refusal carries
// -3017 instead of -751 and leaves the stream in step, so the same socket serves the next request.
TEST_F(ChannelSocketTest, RefusalOfTheServiceKeepsTheConnectionUsable) {
    RawConnection raw(service->endpoint());
    raw.send(requestFrame("no header block", "x"));
    Frame frame;
    ASSERT_TRUE(raw.readFrame(frame));
    EXPECT_EQ(frame.type, 3);
    EXPECT_EQ(frame.value, -3017);
    EXPECT_EQ(frame.payload,
              "malformed header block: header block does not end with an empty line");
    raw.send(requestFrame(operationBlock("getStatus"), "again"));
    ASSERT_TRUE(raw.readFrame(frame));
    EXPECT_EQ(frame.type, 2);
    EXPECT_EQ(frame.payload, "again");
}

// Uses no fixture, so it initialises and ends the channel itself.
TEST(ChannelEndpointTest, CannotConnectNamesEndpointAndReason) {
#if defined(_WIN32)
    GTEST_SKIP() << "Unix sockets are not offered on Windows";
#endif
    const TempDir dir;
    const std::string endpoint = "unix:" + dir.path() + "/absent.sock";
    useEndpoint(endpoint);
    // Succeeds although nothing listens at the endpoint; the connection is first attempted by the
    // exchange.
    ASSERT_EQ(initChannel(), 0);
    const ExchangeResult result = runExchange(operationBlock("getStatus"), "x");
    EXPECT_EQ(result.code, -2996);
    // The directory exists but the socket file does not, hence this system text. A socket file
    // whose server has died gives "Connection refused" instead.
    EXPECT_EQ(result.error, "cannot connect to " + endpoint + ": No such file or directory");
    VmQrv_Term();
}

// Port 0 lets the system choose a free port, so the test cannot collide with another listener. The
// client has to use the endpoint the service reports, not the one it was started with.
TEST(ChannelEndpointTest, TcpOnLoopback) {
    ServiceProcess service("tcp:127.0.0.1:0");
    // rfind with position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(service.endpoint().rfind("tcp:127.0.0.1:", 0), 0u) << service.endpoint();
    EXPECT_NE(service.endpoint(), "tcp:127.0.0.1:0") << "names the port chosen";
    useEndpoint(service.endpoint());
    ASSERT_EQ(initChannel(), 0);
    // More than four pieces of 16384 bytes (65536), so the answer crosses several pieces over TCP
    // too.
    const std::string body(70000, 't');
    EXPECT_EQ(runExchange(operationBlock("getStatus"), body).answer, body);
    const ChannelClient a{"tcp", "a"};
    EXPECT_EQ(a.call("registerClient").answer, sharedClientsDocument({}));
    VmQrv_Term();
}

// A server of its own with small limits.
class ChannelLimitsTest : public testing::Test {
protected:
    void SetUp() override {
        useEndpoint(service_.endpoint());
        ASSERT_EQ(initChannel(), 0);
    }
    void TearDown() override { VmQrv_Term(); }

    TempDir dir_;
    // Room for each connection to wait for its first frame: a test opens several before it
    // sends on any (with one place, the second to connect would close the first).
    ServiceProcess service_{listenEndpoint(dir_, "limits.sock"),
                            {"--max-header-bytes", "1024", "--max-body-bytes", "65536",
                             "--max-queued-bytes", "100000", "--max-connections", "3",
                             "--max-unauthenticated", "3"}};
};

TEST_F(ChannelLimitsTest, OversizedRequestsAreRefusedAndTheConnectionGoesOn) {
    const ChannelClient a{"S", "a"}, b{"S", "b"};
    a.call("registerClient");
    b.call("registerClient");
    // 100000 bytes are over the body limit of 65536, so this is refused on the body alone and
    // nothing is queued for b.
    const ExchangeResult body = a.call("putEvents", std::string(100000, 'e'));
    EXPECT_EQ(body.code, -3010);
    EXPECT_EQ(body.error, "request body of 100000 bytes exceeds the limit of 65536 bytes");
    // The padding value makes up 2000 of the 2061 bytes; the names, the other values and the line
    // framing add 61.
    const ExchangeResult header = runExchange(headerBlock({{"Service-Name", "VmQRVRequest"},
                                                           {"Operation-Name", "getStatus"},
                                                           {"Pad", std::string(2000, 'p')}}),
                                              "x");
    EXPECT_EQ(header.code, -3010);
    EXPECT_EQ(header.error, "header block of 2061 bytes exceeds the limit of 1024 bytes");
    EXPECT_EQ(a.call("putEvents", std::string(60000, 'e')).code, 0);
    // Within the body limit, but b already has 60000 bytes waiting and 60000 + 60000 = 120000 is
    // over 100000. The refusal is whole: b later receives just the first 60000 bytes, with no part
    // of the second batch.
    const ExchangeResult full = a.call("putEvents", std::string(60000, 'f'));
    EXPECT_EQ(full.code, -3010);
    EXPECT_EQ(full.error, "the queue of client \"b\" of server ID \"S\" holds 60000 bytes; 60000 "
                          "more would exceed its limit of 100000 bytes");
    EXPECT_EQ(b.call("getEvents").answer, std::string(60000, 'e'));
}

// At the limit the longest-idle connection makes room with a closing frame; connections with an
// unacknowledged answer or a request in progress never do, and when all are busy the newcomer
// is refused with -3001.
TEST_F(ChannelLimitsTest, TheLongestIdleConnectionMakesRoomBusyOnesDoNot) {
    ASSERT_EQ(runExchange(operationBlock("getStatus"), "mine").code, 0);
    const std::string halfHeader = frameBytes(1, 1, 100, 0, 0).substr(0, 8);
    RawConnection second(service_.endpoint());
    RawConnection third(service_.endpoint());
    // Each gets the other's event and leaves the answer unacknowledged.
    for (const auto& [raw, operation, id] :
         {std::tuple{&second, "registerClient", "2"}, std::tuple{&third, "registerClient", "3"},
          std::tuple{&second, "putEvents", "2"}, std::tuple{&third, "putEvents", "3"},
          std::tuple{&second, "getEvents", "2"}, std::tuple{&third, "getEvents", "3"}}) {
        raw->send(requestFrame(operationBlock(operation, "L", id), "e;"));
        Frame frame;
        ASSERT_TRUE(raw->readFrame(frame));
        ASSERT_EQ(frame.type, 2) << frame.payload;
    }
    RawConnection fourth(service_.endpoint());
    fourth.send(requestFrame(operationBlock("getStatus"), "4"));
    Frame frame;
    ASSERT_TRUE(fourth.readFrame(frame)) << "the channel's idle connection made room";
    EXPECT_EQ(frame.payload, "4");

    // The fourth counts as idle once the service has finished writing its answer, which may be
    // a moment after the answer has arrived here: until then a newcomer is refused.
    std::unique_ptr<RawConnection> fifth;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        fifth = std::make_unique<RawConnection>(service_.endpoint());
        fifth->send(requestFrame(operationBlock("getStatus"), "5"));
        ASSERT_TRUE(fifth->readFrame(frame));
    } while (frame.type == 3 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(frame.payload, "5");
    ASSERT_TRUE(fourth.readFrame(frame)) << "the longest-idle connection is told it closes";
    EXPECT_EQ(frame.type, 5);
    EXPECT_EQ(frame.payload, "");
    EXPECT_TRUE(fourth.closedByService());

    fifth->send(halfHeader);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawConnection sixth(service_.endpoint());
    sixth.send(requestFrame(operationBlock("getStatus"), "6"));
    ASSERT_TRUE(sixth.readFrame(frame));
    EXPECT_EQ(frame.type, 3);
    EXPECT_EQ(frame.value, -3001);
    EXPECT_EQ(frame.payload,
              "the service is serving its limit of 3 connections, none of them idle");
}

// The channel as it was before the closing frame: it only checks a kept connection for bytes
// or its end before sending, and finds a fresh one after the service closed the old.
TEST_F(ChannelLimitsTest, AChannelThatKnowsNoClosingFrameConnectsAgainAfterAnEviction) {
    ASSERT_EQ(runExchange(operationBlock("getStatus"), "mine").code, 0);
    // The vector keeps all three open. With the channel's own connection that makes four against a
    // limit of 3, so one has to give way, and the channel's has been idle longest.
    std::vector<std::unique_ptr<RawConnection>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<RawConnection>(service_.endpoint()));
        others.back()->send(requestFrame(operationBlock("getStatus"), "x"));
        Frame frame;
        ASSERT_TRUE(others.back()->readFrame(frame));
    }
    // The caller must not notice: the exchange succeeds without a new initChannel.
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "again").answer, "again");
}

// A server that the test stops, kills and starts again, on one Unix socket: the channel's endpoint
// stays the same across the restarts.
class ChannelServerFailureTest : public testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        GTEST_SKIP() << "stops the server with POSIX signals (SIGSTOP, SIGKILL, SIGTERM), which "
                        "Windows does not have";
#endif
        service_ = std::make_unique<ServiceProcess>(endpoint_);
        useEndpoint(endpoint_, "10000");
        ASSERT_EQ(initChannel(), 0);
        // Besides registering the client, this leaves the channel with a kept connection, the
        // starting point the tests below rely on.
        ASSERT_EQ(client_.call("registerClient").code, 0);
    }
    void TearDown() override {
        VmQrv_Term();
    }

    // Restarts the server and checks that the next exchange connects again.
    void expectReconnect() {
        // The old process has to be gone before the new one listens on the same path. Assigning
        // alone would construct the new one first and destroy the old one after.
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(endpoint_);
        EXPECT_EQ(client_.call("registerClient").answer, sharedClientsDocument({}))
            << "events and registrations died with the old server";
        EXPECT_EQ(client_.call("getEvents").code, 0);
    }

    // The order of these members matters: endpoint_ is built from dir_, and on destruction the
    // service ends before the directory is removed.
    TempDir dir_;
    const std::string endpoint_ = "unix:" + dir_.path() + "/failing.sock";
    std::unique_ptr<ServiceProcess> service_;
    const ChannelClient client_{"S", "a"};
};

TEST_F(ChannelServerFailureTest, KilledWhileAnsweringIsConnectionLost) {
#if !defined(_WIN32)
    // A stopped process keeps its sockets open, so the client can send its request and then waits
    // until the kill 200 ms later.
    service_->suspend();
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        service_->stop(SIGKILL);
    });
    const ExchangeResult result = client_.call("getSharedClients");
    // Joined before any check, so that the kill is complete before expectReconnect replaces
    // service_, which the thread uses.
    killer.join();
    EXPECT_EQ(result.code, -2997);
    // The reason is the system's: a reset when the request was still unread, else the close.
    const std::string lost = "connection to " + endpoint_ + " lost while waiting for the answer: ";
    EXPECT_EQ(result.error.substr(0, lost.size()), lost);
    expectReconnect();
#endif
}

TEST_F(ChannelServerFailureTest, NoAnswerWithinTheTimeoutIsATimeout) {
#if !defined(_WIN32)
    setenv("VMQRV_TIMEOUT_MS", "300", 1);
    ASSERT_EQ(initChannel(), 0) << "the settings are read when the channel is initialised";
    service_->suspend();
    const ExchangeResult result = client_.call("getSharedClients");
    EXPECT_EQ(result.code, -2998);
    EXPECT_EQ(result.error,
              "connection to " + endpoint_ +
                  " timed out while waiting for the answer: no progress within 300 ms "
                  "(VMQRV_TIMEOUT_MS)");
    ::kill(service_->pid(), SIGCONT);
    EXPECT_EQ(client_.call("getSharedClients").answer, sharedClientsDocument({}))
        << "the next exchange connects again";
#endif
}

#if !defined(_WIN32)
// A handler without SA_RESTART, so that a signal cuts a waiting system call short (EINTR).
void ignoreSignal(int) {}
#endif

TEST_F(ChannelServerFailureTest, ASignalDuringTheWaitForTheAnswerNeitherFailsNorEndsTheWait) {
#if !defined(_WIN32)
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
    const pthread_t waiting = ::pthread_self();
    const pid_t servicePid = service_->pid();
    // Each case: whether the service resumes after the signal, the code of the exchange.
    for (const bool resumes : {true, false}) {
        setenv("VMQRV_TIMEOUT_MS", resumes ? "10000" : "400", 1);
        ASSERT_EQ(initChannel(), 0);
        service_->suspend();
        std::thread interrupter([waiting, servicePid, resumes] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ::pthread_kill(waiting, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (resumes) {
                ::kill(servicePid, SIGCONT);
            }
        });
        const ExchangeResult result = client_.call("getSharedClients");
        interrupter.join();
        if (resumes) {
            EXPECT_EQ(result.code, 0) << result.error;
            EXPECT_EQ(result.answer, sharedClientsDocument({}));
        } else {
            EXPECT_EQ(result.code, -2998) << "the wait goes on after the signal, within the bound";
            EXPECT_EQ(result.error,
                      "connection to " + endpoint_ +
                          " timed out while waiting for the answer: no progress within "
                          "400 ms (VMQRV_TIMEOUT_MS)");
            ::kill(servicePid, SIGCONT);
        }
    }
    ::sigaction(SIGUSR2, &previous, nullptr);
#endif
}

TEST_F(ChannelServerFailureTest, GoneBetweenExchangesCannotConnectThenReconnects) {
#if !defined(_WIN32)
    // SIGKILL gives the service no chance to remove its socket file, so connecting finds the path
    // but no listener: "Connection refused", not "No such file or directory".
    service_->stop(SIGKILL);
    const ExchangeResult result = client_.call("getSharedClients");
    EXPECT_EQ(result.code, -2996);
    EXPECT_EQ(result.error, "cannot connect to " + endpoint_ + ": Connection refused");
    expectReconnect();
#endif
}

TEST_F(ChannelServerFailureTest, RestartBetweenExchangesIsNoticedBeforeSending) {
#if !defined(_WIN32)
    EXPECT_EQ(service_->stop(SIGTERM), 0);
    // The new process is constructed before the old object is destroyed, so the stop above has to
    // come first to free the endpoint.
    service_ = std::make_unique<ServiceProcess>(endpoint_);
    // Registers instead of asking for the shared clients, because the new server does not know a
    // and would refuse that request.
    EXPECT_EQ(client_.call("registerClient").code, 0) << "the stale connection is replaced";
#endif
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
