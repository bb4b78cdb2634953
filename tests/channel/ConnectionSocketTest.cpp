// VmQRVConnection through the channel library and a real socket to a quorvane-service process.
#include "tests/support/ServiceProcess.h"

#include <vmqrv/vmqrv.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using Client::Exception;
using Client::VmQRVConnection;
using Client::VmQRVConnectionException;
using Client::VmQRVProtocolException;
using Client::VmQRVRuntimeException;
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
    try {
        first.putEvents(tooLarge, shared, correlation);
        ADD_FAILURE() << "no exception";
    } catch (const VmQRVRuntimeException& e) {
        EXPECT_EQ(e.getType(), 0);
        EXPECT_EQ(e.getMessage(), "request body of 100001 bytes exceeds the limit of 100000 bytes");
    }

    // The same client unregistered through another connection: the service no longer knows it.
    VmQRVConnection copy(first);
    copy.unregisterClient(shared);
    try {
        first.getSharedClients(shared);
        ADD_FAILURE() << "no exception";
    } catch (const VmQRVProtocolException& e) {
        EXPECT_EQ(e.getType(), 0);
        EXPECT_EQ(e.getMessage(), "client \"a\" of server ID \"S\" is not registered");
    }
}

TEST_F(ConnectionSocketTest, ServerKilledThenBackMeansConnectionExceptionThenReconnect) {
    VmQRVConnection connection;
    std::string id = "a";
    Strings shared;
    connection.registerClient(serverId, id, locale, shared);
    service->stop(SIGKILL);
    try {
        connection.getSharedClients(shared);
        ADD_FAILURE() << "no exception";
    } catch (const VmQRVConnectionException& e) {
        EXPECT_EQ(e.getType(), 0);
        EXPECT_EQ(e.getMessage(), "cannot connect to " + endpoint + ": Connection refused");
    }
    try {
        connection.getStatus();
        ADD_FAILURE() << "no exception";
    } catch (const VmQRVConnectionException& e) {
        EXPECT_EQ(e.getType(), -1);
        EXPECT_EQ(e.getMessage(), "VmQRV Connection failed");
    }
    start();
    EXPECT_EQ(connection.getStatus(), 0);
    try {
        connection.getSharedClients(shared);
        ADD_FAILURE() << "the registration died with the old server";
    } catch (const VmQRVProtocolException& e) {
        EXPECT_EQ(e.getMessage(), "client \"a\" of server ID \"S\" is not registered");
    }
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
    try {
        connection.unregisterClient(shared);
        ADD_FAILURE() << "no exception";
    } catch (const Client::VmQRVException&) {
        ADD_FAILURE() << "the specific class is not kept";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "cannot connect to " + endpoint + ": Connection refused");
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
