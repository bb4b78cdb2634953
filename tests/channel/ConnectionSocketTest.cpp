// VmQRVConnection through the channel library and a real socket to a quorvane-service process.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <vmqrv/vmqrv.h>

#include "tests/support/ServiceProcess.h"
#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Client::catchThrown;
using Client::Thrown;
using Client::ThrownClass;
using Client::VmQRVConnection;
using Strings = std::vector<std::string>;

// Gives each test a service of its own, so the fixed server ID "S" cannot clash between tests. The
// tests work on VmQRVConnection objects and check how answers and failures of the service reach
// their caller.
class ConnectionSocketTest : public testing::Test {
protected:
    void SetUp() override { start(); }

    // Starts the server; once more after the first time on the endpoint it had then.
    void start() {
        // Ends the old process before a new one is started on the same endpoint.
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(
            endpoint_, std::vector<std::string>{"--max-body-bytes", "100000"});
        // Keeps the endpoint the service reports, which can differ from the one requested, for
        // instance when a TCP port was left to the system. A later start then listens where the
        // existing connections look for it.
        endpoint_ = service_->endpoint();
        setenv("VMQRV_ENDPOINT", endpoint_.c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    }

    // What the first exchange after a kill of the server reports. On a Unix socket the send to the
    // dead server fails, so the channel connects anew and is refused; over TCP the send succeeds
    // and the end of the connection shows while waiting for the answer.
    void expectFailureAfterKill(const std::string& message) const {
        // Tests for the prefix, since position 0 lets rfind match at the start only.
        if (endpoint_.rfind("unix:", 0) == 0) {
            EXPECT_EQ(message, "cannot connect to " + endpoint_ + ": Connection refused");
        } else {
            // Only the beginning is compared, because the reason that follows comes from the
            // system.
            const std::string lost = "connection to " + endpoint_ +
                                     " lost while waiting for the "
                                     "answer: ";
            EXPECT_EQ(message.rfind(lost, 0), 0u) << message;
        }
    }

    TempDir dir_;
    // Derived from dir_, so it has to be declared after it.
    std::string endpoint_ = listenEndpoint(dir_, "connection.sock");
    std::unique_ptr<ServiceProcess> service_;
    std::string serverId_ = "S", locale_ = "en_GB", correlation_ = "socket-test";
};

TEST_F(ConnectionSocketTest, StatusAndEventsBetweenTwoConnections) {
    VmQRVConnection first;
    VmQRVConnection second;
    EXPECT_EQ(first.getStatus(), 0);
    std::string firstId = "first", secondId = "second";
    Strings shared;
    first.registerClient(serverId_, firstId, locale_, shared);
    second.registerClient(serverId_, secondId, locale_, shared);
    EXPECT_EQ(shared, Strings{"first"});

    std::string events = "<event n=\"1\"/><event n=\"2\"/>";
    // The preset entry shows how the list is filled: putEvents appends to it, while getEvents
    // further down replaces both the list and the old text.
    shared = {"x"};
    first.putEvents(events, shared, correlation_);
    EXPECT_EQ(shared, (Strings{"x", "second"}));

    std::string received = "old";
    shared = {"x"};
    second.getEvents(received, shared, correlation_);
    EXPECT_EQ(received, events);
    EXPECT_EQ(shared, Strings{"first"});
    second.getEvents(received, shared, correlation_);
    EXPECT_EQ(received, "") << "acknowledged events never come again";

    // Emptied first, so the check holds whether the call appends or replaces.
    shared.clear();
    second.unregisterClient(shared);
    EXPECT_EQ(shared, Strings{"first"});
}

TEST_F(ConnectionSocketTest, ServiceRefusalsBecomeTheMappedExceptions) {
    VmQRVConnection first;
    VmQRVConnection twin;
    std::string id = "a", other = "b";
    Strings shared;
    first.registerClient(serverId_, id, locale_, shared);
    twin.registerClient(serverId_, other, locale_, shared);

    // One byte over the limit of 100000 set in start().
    std::string tooLarge(100001, 'e');
    // A refusal for size arrives as the runtime class and carries the service's text unchanged.
    Thrown thrown = catchThrown([&] { first.putEvents(tooLarge, shared, correlation_); });
    EXPECT_EQ(thrown.kind, ThrownClass::runtime);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "request body of 100001 bytes exceeds the limit of 100000 bytes");

    // The same client unregistered through another connection: the service no longer knows it.
    VmQRVConnection copy(first);
    // The copy carries the identity of first, so the service drops client a. The object first is
    // not told and still asks as a, which the service refuses as a protocol error.
    copy.unregisterClient(shared);
    thrown = catchThrown([&] { first.getSharedClients(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "client \"a\" of server ID \"S\" is not registered");
}

// Follows one connection object through the loss of its server. It stays usable: no new object is
// needed after the restart, but the client has to register again.
TEST_F(ConnectionSocketTest, ServerKilledThenBackMeansConnectionExceptionThenReconnect) {
    VmQRVConnection connection;
    std::string id = "a";
    Strings shared;
    connection.registerClient(serverId_, id, locale_, shared);
    service_->kill();
    Thrown thrown = catchThrown([&] { connection.getSharedClients(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::connection);
    EXPECT_EQ(thrown.type, 0);
    expectFailureAfterKill(thrown.message);
    // getStatus reports the same outage differently from the other calls: type -1 and a fixed text
    // in place of the channel's message.
    thrown = catchThrown([&] { connection.getStatus(); });
    EXPECT_EQ(thrown.kind, ThrownClass::connection);
    EXPECT_EQ(thrown.type, -1);
    EXPECT_EQ(thrown.message, "VmQRV Connection failed");
    start();
    // Works without a registration, so it shows the reconnect by itself.
    EXPECT_EQ(connection.getStatus(), 0);
    // The registration died with the old server.
    thrown = catchThrown([&] { connection.getSharedClients(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.message, "client \"a\" of server ID \"S\" is not registered");
    connection.registerClient(serverId_, id, locale_, shared);
    shared.clear();
    connection.getSharedClients(shared);
    EXPECT_TRUE(shared.empty());
}

// The same outage as above, but from unregisterClient it comes as the plain class, not the
// connection class, so a handler for connection failures alone would miss it. The message is still
// the channel's.
TEST_F(ConnectionSocketTest, UnregisterFailureArrivesAsPlainException) {
    VmQRVConnection connection;
    std::string id = "a";
    Strings shared;
    connection.registerClient(serverId_, id, locale_, shared);
    service_->kill();
    const Thrown thrown = catchThrown([&] { connection.unregisterClient(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::plain);
    expectFailureAfterKill(thrown.message);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
