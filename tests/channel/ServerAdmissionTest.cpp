// quorvane-service before and around authentication, against a real service over real sockets:
// the deadline and the share of the places of connections not yet through their hand-shake and
// first frame, peers that send too slowly to be clients, the limit per peer address, and the
// delayed, logged refusal of a credential.
#include <atomic>
#include <chrono>
#include <memory>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "wire/WireFormat.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<std::unique_ptr<RawConnection>>;
using testing::HasSubstr;

constexpr int answerFrame = 2;
constexpr int failureFrame = 3;
constexpr int credentialFrame = 6;

std::string ownUser() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? entry->pw_name : std::to_string(::getuid());
}

std::string statusFrame(const std::string& body = "s") {
    return requestFrame(operationBlock("getStatus"), body);
}

std::string credential(const std::string& token) {
    return frameBytes(1, credentialFrame, static_cast<std::uint32_t>(token.size()), 0,
                      Wire::credentialToken) +
           token;
}

// A raw connection that has sent its first frame whole and had its answer: through.
std::unique_ptr<RawConnection> throughConnection(const std::string& endpoint) {
    auto raw = std::make_unique<RawConnection>(endpoint);
    raw->send(statusFrame());
    Frame frame;
    EXPECT_TRUE(raw->readFrame(frame));
    EXPECT_EQ(frame.type, answerFrame) << frame.payload;
    return raw;
}

void connectSilently(const std::string& endpoint, Connections& connections, int count) {
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawConnection>(endpoint));
    }
}

// The port of an endpoint "tls:HOST:PORT".
std::string portOf(const std::string& endpoint) {
    return endpoint.substr(endpoint.rfind(':') + 1);
}

class ServerAdmissionTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        pki = std::make_unique<TestCertificates>(dir->path());
    }
    static void TearDownTestSuite() {
        pki.reset();
        dir.reset();
    }
    void TearDown() override {
        VmQrv_Term();
        for (const char* name : {"VMQRV_TLS_CA", "VMQRV_TLS_CERT", "VMQRV_TLS_KEY"}) {
            unsetenv(name);
        }
    }

    static std::vector<std::string> tlsArgs(std::vector<std::string> more) {
        more.insert(more.end(), {"--tls-cert", pki->service.certificate, "--tls-key",
                                 pki->service.key, "--tls-client-ca", pki->caFile, "--access",
                                 dir->write("cert.access", "cert-subject:\"" + pki->client.subject +
                                                               "\" * * *\n")});
        return more;
    }

    // The channel of this thread with the client certificate the TLS services admit.
    static void useClientCertificate(const std::string& endpoint) {
        VmQrv_Term();
        setenv("VMQRV_ENDPOINT", ("tls:localhost:" + portOf(endpoint)).c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
        setenv("VMQRV_TLS_CA", pki->caFile.c_str(), 1);
        setenv("VMQRV_TLS_CERT", pki->client.certificate.c_str(), 1);
        setenv("VMQRV_TLS_KEY", pki->client.key.c_str(), 1);
        ASSERT_EQ(initChannel(), 0);
    }

    static std::unique_ptr<TempDir> dir;
    static std::unique_ptr<TestCertificates> pki;
};

std::unique_ptr<TempDir> ServerAdmissionTest::dir;
std::unique_ptr<TestCertificates> ServerAdmissionTest::pki;

// A connection that never finishes its hand-shake or never sends a frame is closed at
// --auth-timeout, long before the frame and idle timeouts; one that is through stays.
TEST_F(ServerAdmissionTest, AConnectionNotThroughIsClosedAtTheAuthTimeout) {
    const std::vector<std::string> timeouts = {"--auth-timeout", "0.5", "--frame-timeout", "30",
                                               "--idle-timeout", "30"};
    const ServiceProcess plain("unix:" + dir->path() + "/auth.sock", timeouts);
    const ServiceProcess tls("tls:127.0.0.1:0", tlsArgs(timeouts));
    for (const ServiceProcess* service : {&plain, &tls}) {
        const std::string& endpoint = service->endpoint();
        RawConnection silent(service == &tls ? "tcp:127.0.0.1:" + portOf(endpoint) : endpoint);
        EXPECT_TRUE(silent.closedByService(5000)) << endpoint;
    }
    const std::unique_ptr<RawConnection> through = throughConnection(plain.endpoint());
    std::this_thread::sleep_for(1s);
    through->send(statusFrame("again"));
    Frame frame;
    ASSERT_TRUE(through->readFrame(frame));
    EXPECT_EQ(frame.payload, "again");
}

// A flood of connections that never get through holds only the places of those waiting: the
// connections through are not evicted for them, and a client with a valid credential is still
// served.
TEST_F(ServerAdmissionTest, ConnectionsNotThroughHoldTheirShareOnly) {
    const std::vector<std::string> places = {"--max-connections", "4", "--max-unauthenticated", "2",
                                             "--auth-timeout",    "30"};
    std::vector<std::string> plainArgs = places;
    plainArgs.insert(plainArgs.end(),
                     {"--access", dir->write("user.access", "user:" + ownUser() + " * * *\n")});
    const ServiceProcess plain("unix:" + dir->path() + "/share.sock", plainArgs);
    Connections through;
    for (int i = 0; i < 3; ++i) {
        through.push_back(throughConnection(plain.endpoint()));
    }
    Connections flood;
    connectSilently(plain.endpoint(), flood, 20);
    for (const std::unique_ptr<RawConnection>& raw : through) {
        raw->send(statusFrame("still"));
        Frame frame;
        ASSERT_TRUE(raw->readFrame(frame));
        EXPECT_EQ(frame.type, answerFrame) << "not evicted for a connection not through";
        EXPECT_EQ(frame.payload, "still");
    }
    const std::unique_ptr<RawConnection> newcomer = throughConnection(plain.endpoint());

    const ServiceProcess tls("tls:127.0.0.1:0", tlsArgs(places));
    connectSilently("tcp:127.0.0.1:" + portOf(tls.endpoint()), flood, 20);
    useClientCertificate(tls.endpoint());
    const ExchangeResult status = runExchange(operationBlock("getStatus"), "valid");
    EXPECT_EQ(status.answer, "valid") << status.error;
}

// Peers that trickle whole frames, each well inside the frame timeout and the next begun at once,
// hold no place a client needs: a frame arriving at less than 1 KiB/s for over a second counts
// as idle, and a newcomer at the limit takes its place.
TEST_F(ServerAdmissionTest, PeersThatTrickleFramesGiveTheirPlaceToAClient) {
    const ServiceProcess service("unix:" + dir->path() + "/trickle.sock",
                                 {"--max-connections", "4", "--frame-timeout", "20"});
    Connections tricklers;
    for (int i = 0; i < 4; ++i) {
        tricklers.push_back(throughConnection(service.endpoint()));
    }
    std::atomic<bool> stop{false};
    std::thread trickling([&tricklers, &stop] {
        const std::string frame = statusFrame();
        for (std::size_t next = 0; !stop; next = (next + 1) % frame.size()) {
            for (const std::unique_ptr<RawConnection>& raw : tricklers) {
                raw->send(frame.substr(next, 1));
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1s);
    // The sweep that finds the trickled frames slow comes within a second more.
    const auto deadline = Clock::now() + 5s;
    Frame frame;
    do {
        RawConnection newcomer(service.endpoint());
        newcomer.send(statusFrame("client"));
        ASSERT_TRUE(newcomer.readFrame(frame));
    } while (frame.type != answerFrame && Clock::now() < deadline);
    stop = true;
    trickling.join();
    EXPECT_EQ(frame.type, answerFrame) << frame.payload;
    EXPECT_EQ(frame.payload, "client");
}

TEST_F(ServerAdmissionTest, AnAddressWithItsLimitOfConnectionsIsRefusedAnother) {
    const ServiceProcess service("tcp:127.0.0.1:0", {"--max-connections-per-address", "2"});
    const ServiceProcess unix("unix:" + dir->path() + "/any.sock",
                              {"--max-connections-per-address", "2"});
    Connections open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(throughConnection(service.endpoint()));
        open.push_back(throughConnection(unix.endpoint()));
    }
    const std::unique_ptr<RawConnection> third = throughConnection(unix.endpoint());
    RawConnection refused(service.endpoint());
    refused.send(statusFrame());
    Frame frame;
    ASSERT_TRUE(refused.readFrame(frame));
    EXPECT_EQ(frame.type, failureFrame);
    EXPECT_EQ(frame.value, -3001);
    EXPECT_EQ(frame.payload,
              "the service serves at most 2 connections from one address, and 127.0.0.1 has them");
    open.front().reset();
    const auto deadline = Clock::now() + 5s;
    do {
        RawConnection again(service.endpoint());
        again.send(statusFrame("again"));
        ASSERT_TRUE(again.readFrame(frame));
    } while (frame.type != answerFrame && Clock::now() < deadline);
    EXPECT_EQ(frame.payload, "again") << "a closed connection no longer counts";
}

// A wrong token is refused after a delay and logged with the peer, never with the token; a valid
// token meanwhile is served at once.
TEST_F(ServerAdmissionTest, ARefusedCredentialIsDelayedAndLoggedWithThePeer) {
    const std::string good = "good-token-7d1e55";
    const std::string wrong = "wrong-token-0b3a9f";
    const std::string access =
        dir->write("token.access", "token-sha256:" + hexSha256(good) + " * * *\n");
    const struct {
        std::string listen;
        std::string peer;
    } listeners[] = {
        {"tcp:127.0.0.1:0", "127.0.0.1"},
        {"unix:" + dir->path() + "/token.sock", "user \"" + ownUser() + "\" on the Unix socket"},
    };
    for (const auto& listener : listeners) {
        const std::string errors = dir->path() + "/errors-" + std::to_string(&listener - listeners);
        const ServiceProcess service(listener.listen, {"--access", access}, errors);
        Connections guesses;
        const auto sent = Clock::now();
        for (int i = 0; i < 4; ++i) {
            guesses.push_back(std::make_unique<RawConnection>(service.endpoint()));
            guesses.back()->send(credential(wrong) + statusFrame());
        }
        RawConnection valid(service.endpoint());
        valid.send(credential(good) + statusFrame("valid"));
        Frame frame;
        ASSERT_TRUE(valid.readFrame(frame));
        EXPECT_EQ(frame.payload, "valid") << listener.listen;
        if (Clock::now() - sent < 800ms) {
            // Where the machine answered quickly enough to tell: before any refusal.
            EXPECT_FALSE(guesses.front()->readFrame(frame, 0)) << "no refusal before the delay";
        }
        for (const std::unique_ptr<RawConnection>& guess : guesses) {
            ASSERT_TRUE(guess->readFrame(frame));
            EXPECT_GE(Clock::now() - sent, 900ms) << "a refusal came before the delay";
            EXPECT_EQ(frame.type, failureFrame);
            EXPECT_EQ(frame.value, -3001);
            EXPECT_THAT(frame.payload, HasSubstr("the token presented"));
            EXPECT_TRUE(guess->closedByService());
        }
        const std::string logged = readFile(errors);
        EXPECT_THAT(logged, HasSubstr("credential refused from " + listener.peer +
                                      ": the service admits no connection with the token "
                                      "presented"));
        EXPECT_EQ(logged.find(wrong), std::string::npos);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
