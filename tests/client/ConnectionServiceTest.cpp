// The connection against the real channel library and the service embedded in it.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/vmqrv.h>

#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using Strings = std::vector<std::string>;

// Runs connections against the embedded service, with no scripted answers. As the service outlives
// a single test, each test registers under its own name as server ID, so clients left behind by
// one test do not show up in another's lists.
class ConnectionServiceTest : public ::testing::Test {
protected:
    // Clears the variable before each test, so that the environment of the test run has no
    // influence.
    void SetUp() override { unsetenv("VMQRV_ENDPOINT"); }

    // A server ID of this test alone: every test shares the one embedded service.
    std::string server_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(ConnectionServiceTest, StatusCheckIsAnswered) {
    VmQRVConnection connection;
    EXPECT_EQ(connection.getStatus(), 0);
    EXPECT_EQ(connection.getStatus(), 0);
}

TEST_F(ConnectionServiceTest, TwoClientsOfOneServerShareEvents) {
    VmQRVConnection first;
    VmQRVConnection second;
    std::string firstId = "first", secondId = "second", locale = "en_GB";
    Strings shared{"kept"};
    first.registerClient(server_, firstId, locale, shared);
    // The first client has no partner yet, and an empty list leaves the caller's vector as it was.
    EXPECT_EQ(shared, Strings{"kept"});
    shared.clear();
    second.registerClient(server_, secondId, locale, shared);
    // The answer names the other clients of the server, not the caller itself.
    EXPECT_EQ(shared, Strings{"first"});

    shared.clear();
    first.getSharedClients(shared);
    EXPECT_EQ(shared, Strings{"second"});

    std::string events = "<event>one &amp; two</event>", correlation = "service-test";
    shared.clear();
    first.putEvents(events, shared, correlation);
    EXPECT_EQ(shared, Strings{"second"});

    std::string received;
    // Unlike the other calls, getEvents replaces the vector, so the stale entry must vanish.
    shared = {"stale"};
    second.getEvents(received, shared, correlation);
    // The events come back byte for byte: the entity &amp; is not decoded on the way.
    EXPECT_EQ(received, events);
    EXPECT_EQ(shared, Strings{"first"});

    shared.clear();
    second.unregisterClient(shared);
    EXPECT_EQ(shared, Strings{"first"});
    shared.clear();
    first.getSharedClients(shared);
    EXPECT_TRUE(shared.empty());
}

TEST_F(ConnectionServiceTest, FailuresCrossTheLibraryBoundaryWithTheirClasses) {
    VmQRVConnection connection;
    Strings shared;
    Thrown thrown = catchThrown([&] { connection.getSharedClients(shared); });
    // This operation throws a pointer, whereas putEvents below throws the same class by value.
    EXPECT_EQ(thrown.kind, ThrownClass::protocolPointer);
    EXPECT_EQ(thrown.type, -2);

    std::string events = "e", correlation = "c";
    EXPECT_THROW(connection.putEvents(events, shared, correlation), VmQRVProtocolException);

    std::string client = "c1", locale;
    connection.registerClient(server_, client, locale, shared);
    // The explicit length 9 (4 + 1 + 4) keeps the zero byte, at which a plain literal would end.
    events = std::string("with\0zero", 9);
    EXPECT_THROW(connection.putEvents(events, shared, correlation), VmQRVProtocolException);

    // Once unregistered, the service refuses to unregister the client again; the failure
    // arrives as a plain Exception.
    connection.unregisterClient(shared);
    thrown = catchThrown([&] { connection.unregisterClient(shared); });
    EXPECT_EQ(thrown.kind, ThrownClass::plain);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_FALSE(thrown.message.empty());
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
