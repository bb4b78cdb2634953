// VmQRVConnection through the channel library and a real socket to a quorvane-service process.
#include "tests/support/ServiceProcess.h"
#include "tests/support/ThrownClass.h"

#include <vmqrv/vmqrv.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Client::catchThrown;
using Client::Thrown;
using Client::ThrownClass;
using Client::VmQRVConnection;
using Strings = std::vector<std::string>;

class ConnectionSocketTest : public testing::Test {
protected:
    void SetUp() override { start(); }

    void start() {
        service.reset();
        service = std::make_unique<ServiceProcess>(
            endpoint, std::vector<std::string>{"--max-body-bytes", "100000"});
        setenv("VMQRV_ENDPOINT", endpoint.c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    }

    TempDir dir;
    const std::string endpoint = "unix:" + dir.path() + "/connection.sock";
    std::unique_ptr<ServiceProcess> service;
    std::string serverId = "S", locale = "en_GB", correlation = "socket-test";
};

TEST_F(ConnectionSocketTest, StatusAndEventsBetweenTwoConnections) {
    VmQRVConnection first;
    VmQRVConnection second;
    EXPECT_EQ(first.getStatus(), 0);
    std::string firstId = "first", secondId = "second";
    Strings shared;
    first.registerClient(serverId, firstId, locale, shared);
    second.registerClient(serverId, secondId, locale, shared);
    EXPECT_EQ(shared, Strings{"first"});

    std::string events = "<event n=\"1\"/><event n=\"2\"/>";
    shared = {"x"};
    first.putEvents(events, shared, correlation);
    EXPECT_EQ(shared, (Strings{"x", "second"}));

    std::string received = "old";
    shared = {"x"};
    second.getEvents(received, shared, correlation);
    EXPECT_EQ(received, events);
    EXPECT_EQ(shared, Strings{"first"});
    second.getEvents(received, shared, correlation);
    EXPECT_EQ(received, "") << "acknowledged events never come again";

    shared.clear();
    second.unregisterClient(shared);
    EXPECT_EQ(shared, Strings{"first"});
}

TEST_F(ConnectionSocketTest, ServiceRefusalsBecomeTheMappedExceptions) {
    VmQRVConnection first;
    VmQRVConnection twin;
    std::string id = "a", other = "b";
    Strings shared;
    first.registerClient(serverId, id, locale, shared);
    twin.registerClient(serverId, other, locale, shared);

    std::string tooLarge(100001, 'e');
    Thrown thrown = catchThrown([&] { first.putEvents(tooLarge, shared, correlation); });
    EXPECT_EQ(thrown.kind, ThrownClass::runtime);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "request body of 100001 bytes exceeds the limit of 100000 bytes");

    // The same client unregistered through another connection: the service no longer knows it.
    VmQRVConnection copy(first);
    copy.unregisterClient(shared);
    thrown = catchThrown([&] { first.getSharedClients(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "client \"a\" of server ID \"S\" is not registered");
}

TEST_F(ConnectionSocketTest, ServerKilledThenBackMeansConnectionExceptionThenReconnect) {
    VmQRVConnection connection;
    std::string id = "a";
    Strings shared;
    connection.registerClient(serverId, id, locale, shared);
    service->stop(SIGKILL);
    Thrown thrown = catchThrown([&] { connection.getSharedClients(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::connection);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "cannot connect to " + endpoint + ": Connection refused");
    thrown = catchThrown([&] { connection.getStatus(); });
    EXPECT_EQ(thrown.kind, ThrownClass::connection);
    EXPECT_EQ(thrown.type, -1);
    EXPECT_EQ(thrown.message, "VmQRV Connection failed");
    start();
    EXPECT_EQ(connection.getStatus(), 0);
    // The registration died with the old server.
    thrown = catchThrown([&] { connection.getSharedClients(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.message, "client \"a\" of server ID \"S\" is not registered");
    connection.registerClient(serverId, id, locale, shared);
    shared.clear();
    connection.getSharedClients(shared);
    EXPECT_TRUE(shared.empty());
}

TEST_F(ConnectionSocketTest, UnregisterFailureArrivesAsPlainException) {
    VmQRVConnection connection;
    std::string id = "a";
    Strings shared;
    connection.registerClient(serverId, id, locale, shared);
    service->stop(SIGKILL);
    const Thrown thrown = catchThrown([&] { connection.unregisterClient(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::plain);
    EXPECT_EQ(thrown.message, "cannot connect to " + endpoint + ": Connection refused");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
