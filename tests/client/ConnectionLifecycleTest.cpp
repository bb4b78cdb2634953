/*
 * Checks what creating, copying, assigning and destroying connections does to two pieces of state:
 * the process-wide Xerces-C initialisation and each object's record of having initialised the
 * channel. Construction and the reading of an answer bring the XML library up, while a destruction
 * takes it down even when other connections are alive. The channel is initialised by an object's
 * first operation and is not terminated by its destructor. Connections must be gone when a test
 * body ends, since the base fixture's TearDown expects the XML library to be down.
 */
#include <cstdlib>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

#include <vmqrv/VmQRVConnection.h>

#include "client/XmlPlatform.h"
#include "tests/client/ConnectionDoubleTest.h"
#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Whether Xerces-C itself is initialised (its memory manager exists only then).
bool xercesInitialised() {
    return xercesc::XMLPlatformUtils::fgMemoryManager != nullptr;
}

using ConnectionLifecycleTest = ConnectionDoubleTest;

TEST_F(ConnectionLifecycleTest, XmlLibraryIsInitialisedOnceAndTerminatedByAnyDestruction) {
    ASSERT_FALSE(xercesInitialised());
    auto first = std::make_unique<VmQRVConnection>();
    EXPECT_TRUE(isXmlPlatformInitialised());
    EXPECT_TRUE(xercesInitialised());
    auto second = std::make_unique<VmQRVConnection>();
    second.reset();
    // One initialisation only: a single termination leaves Xerces-C terminated, with the first
    // connection still alive.
    EXPECT_FALSE(isXmlPlatformInitialised());
    EXPECT_FALSE(xercesInitialised());
    // A new construction brings the library up again, and destroying the older connection takes it
    // down under the newer one. The destructor of third then runs with the library already
    // terminated and must cope with that.
    VmQRVConnection third;
    EXPECT_TRUE(xercesInitialised());
    first.reset();
    EXPECT_FALSE(xercesInitialised());
}

TEST_F(ConnectionLifecycleTest, CopyingTouchesNeitherTheXmlLibraryNorTheChannel) {
    auto original = std::make_unique<VmQRVConnection>();
    registerAs(*original, "s1", "c1");
    { VmQRVConnection other; }
    // The temporary connection above was destroyed to reach this state; otherwise an
    // initialisation by the copy constructor would go unnoticed.
    ASSERT_FALSE(xercesInitialised());
    VmQRVConnection copy(*original);
    EXPECT_FALSE(xercesInitialised());
    // The copy is used after its source is gone, so it must hold its own identity.
    original.reset();

    std::vector<std::string> clients;
    channel_.scriptExchange(sharedClientsDocument({"c2"}));
    copy.getSharedClients(clients);
    // The channel was initialised through the original, and registerAs has cleared that call from
    // the log. A count of 0 shows that the copy took over the initialised state.
    EXPECT_EQ(channel_.count("VmQrv_Init"), 0);
    ASSERT_EQ(requests().size(), 1U);
    EXPECT_EQ(requests()[0].headers.at("Server-ID"), "s1");
    EXPECT_EQ(requests()[0].headers.at("Client-ID"), "c1");
    EXPECT_EQ(clients, std::vector<std::string>{"c2"});
}

TEST_F(ConnectionLifecycleTest, AssignmentCopiesIdentityAndChannelFlag) {
    VmQRVConnection registered;
    registerAs(registered, "s1", "c1", "fr_FR");
    VmQRVConnection target;
    target = registered;
    VmQRVConnection& self = target;
    // Self-assignment through a reference must leave IDs, locale and channel state intact, which
    // the request below proves.
    target = self;

    channel_.scriptExchange(sharedClientsDocument({}));
    std::vector<std::string> clients;
    target.getSharedClients(clients);
    EXPECT_EQ(channel_.count("VmQrv_Init"), 0);
    // Comparing the whole map also catches a header too many, not just a wrong value.
    EXPECT_EQ(requests()[0].headers, (std::map<std::string, std::string>{
                                         {"Client-ID", "c1"},
                                         {"Locale", "fr_FR"},
                                         {"Log-Correlation-ID", "VmQRVConnection.getSharedClients"},
                                         {"Operation-Name", "getSharedClients"},
                                         {"Server-ID", "s1"},
                                         {"Service-Name", "VmQRVRequest"}}));
}

TEST_F(ConnectionLifecycleTest, ChannelIsInitialisedOncePerConnectionObjectWithMallocAndFree) {
    VmQRVConnection first;
    VmQRVConnection second;
    for (int i = 0; i < 2; ++i) {
        channel_.scriptExchange("VmQRV Status check");
        EXPECT_EQ(first.getStatus(), 0);
    }
    EXPECT_EQ(channel_.count("VmQrv_Init"), 1);
    EXPECT_EQ(channel_.functions().front(), "VmQrv_Init");
    EXPECT_EQ(channel_.initAllocate(), &std::malloc);
    EXPECT_EQ(channel_.initRelease(), &std::free);

    channel_.scriptExchange("VmQRV Status check");
    EXPECT_EQ(second.getStatus(), 0);
    // The first object's two status checks cost one initialisation and the second object's check
    // adds its own, which makes 2.
    EXPECT_EQ(channel_.count("VmQrv_Init"), 2);
}

TEST_F(ConnectionLifecycleTest, FailedInitialisationIsTriedAgainByTheNextOperation) {
    VmQRVConnection connection;
    channel_.scriptInit(1001);
    EXPECT_THROW(connection.getStatus(), VmQRVConnectionException);
    EXPECT_EQ(channel_.functions(), (std::vector<std::string>{"VmQrv_Init", "VmQrv_GetLastError"}));

    channel_.scriptExchange("VmQRV Status check");
    EXPECT_EQ(connection.getStatus(), 0);
    // The failed attempt must not count as initialised: one failed and one successful call make 2,
    // and just the second operation got as far as sending a request.
    EXPECT_EQ(channel_.count("VmQrv_Init"), 2);
    EXPECT_EQ(requests().size(), 1U);
}

TEST_F(ConnectionLifecycleTest, DestructionNeverTerminatesTheChannel) {
    {
        VmQRVConnection connection;
        channel_.scriptExchange("VmQRV Status check");
        ASSERT_EQ(connection.getStatus(), 0);
    }
    EXPECT_THAT(channel_.functions(), Not(Contains("VmQrv_Term")));
}

TEST_F(ConnectionLifecycleTest, ReadingAnAnswerAfterAnotherConnectionsDestructionWorks) {
    VmQRVConnection first;
    { VmQRVConnection second; }
    ASSERT_FALSE(xercesInitialised());

    std::string server = "s1", client = "c1", locale;
    std::vector<std::string> clients;
    channel_.scriptExchange(sharedClientsDocument({"a", "b"}));
    first.registerClient(server, client, locale, clients);
    EXPECT_EQ(clients, (std::vector<std::string>{"a", "b"}));
    // Reading the answer has initialised the library again, although no connection was constructed
    // since the termination.
    EXPECT_TRUE(isXmlPlatformInitialised());
    EXPECT_TRUE(xercesInitialised());
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
