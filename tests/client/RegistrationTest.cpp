/*
 * Covers registering, unregistering and the query for shared clients, with the stored identity as
 * the common thread. registerClient stores server ID, client ID and locale before it talks to the
 * channel, so they survive a failed exchange. unregisterClient drops the IDs after success and
 * after a channel failure, but keeps them when the answer cannot be read. The tests observe this
 * from outside: either a later request carries the IDs, or getSharedClients throws its
 * not-registered pointer. Answers are appended to the caller's vector after they have been read
 * completely.
 */
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vmqrv/DomException.h>
#include <vmqrv/VmQRVConnection.h>

#include "tests/client/ConnectionDoubleTest.h"
#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using ::testing::EndsWith;
using Util::DomException;
using Strings = std::vector<std::string>;

// Adds arguments for registerClient, which takes them as named strings, and a probe for the
// unregistered state. The locale is empty unless a test sets it.
class RegistrationTest : public ConnectionDoubleTest {
protected:
    // Whether getSharedClients throws the not-registered pointer without touching the channel.
    bool throwsNotRegisteredPointer(VmQRVConnection& connection) {
        // The call log may already hold earlier requests, so the probe compares its size before
        // and after instead of expecting it to be empty.
        const std::size_t callsBefore = channel_.calls().size();
        Strings clients;
        try {
            connection.getSharedClients(clients);
        } catch (VmQRVProtocolException* thrown) {
            // Type and message are read before the delete below, because the handler owns the
            // thrown object.
            const bool expected = thrown->getType() == -2 &&
                                  thrown->getMessage() == "Client not Registered with Quorvane";
            delete thrown;
            return expected && channel_.calls().size() == callsBefore;
        }
        // Reached when nothing was thrown, which means that the connection still counts as
        // registered. An exception of another kind leaves the helper and fails the test.
        return false;
    }

    std::string server_ = "server-1";
    std::string client_ = "client-1";
    std::string locale_;
};

TEST_F(RegistrationTest, RegisterClientSendsItsIdentityAndAppendsTheSharedClients) {
    VmQRVConnection connection;
    locale_ = "en_GB";
    Strings clients{"x"};
    channel_.scriptExchange(sharedClientsDocument({"a", "b"}));
    connection.registerClient(server_, client_, locale_, clients);

    // The IDs from the answer go behind the existing entry, in document order.
    EXPECT_EQ(clients, (Strings{"x", "a", "b"}));
    ASSERT_EQ(requests().size(), 1U);
    EXPECT_EQ(requests()[0].block, "Client-ID=client-1\r\nLocale=en_GB\r\n"
                                   "Log-Correlation-ID=VmQRVConnection.registerClient\r\n"
                                   "Operation-Name=registerClient\r\nServer-ID=server-1\r\n"
                                   "Service-Name=VmQRVRequest\r\n\r\n");
    EXPECT_EQ(requests()[0].body, "VmQRV register client");
    EXPECT_EQ(channel_.functions().front(), "VmQrv_Init");
}

TEST_F(RegistrationTest, AnswerWithoutIdsLeavesTheVectorAsItWas) {
    VmQRVConnection connection;
    Strings clients{"x"};
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.registerClient(server_, client_, locale_, clients);
    EXPECT_EQ(clients, Strings{"x"});
    // An empty locale leaves its header out, whereas empty IDs are sent as empty headers.
    EXPECT_EQ(requests()[0].headers.count("Locale"), 0U);
}

TEST_F(RegistrationTest, FailedRegistrationKeepsTheNewIdentity) {
    // One failure comes before anything is sent and the other after the header block, so the
    // identity must be stored ahead of both.
    const std::vector<std::function<void()>> failures{
        [this] { channel_.scriptInit(1001); },
        [this] { channel_.scriptReceive(-2999); },
    };
    for (const auto& fail : failures) {
        // The previous round left calls and a scripted error text in the shared channel, and this
        // round must start without them.
        channel_.reset();
        VmQRVConnection connection;
        fail();
        channel_.scriptLastError(std::string("refused"), 0);
        Strings clients{"x"};
        const Thrown thrown =
            catchThrown([&] { connection.registerClient(server_, client_, locale_, clients); });
        EXPECT_EQ(thrown.kind, ThrownClass::connection);
        EXPECT_EQ(thrown.type, 0);
        // The channel's own error text reaches the caller here, unlike in getStatus, which
        // replaces it.
        EXPECT_EQ(thrown.message, "refused");
        EXPECT_EQ(clients, Strings{"x"});

        channel_.reset();
        channel_.scriptExchange(sharedClientsDocument({}));
        // Succeeding at all shows that the connection counts as registered, since an unregistered
        // one would throw before sending.
        connection.getSharedClients(clients);
        EXPECT_EQ(requests().at(0).headers.at("Server-ID"), "server-1");
        EXPECT_EQ(requests().at(0).headers.at("Client-ID"), "client-1");
    }
}

TEST_F(RegistrationTest, EmptyServerIdIsSentAndLeavesTheConnectionUnregistered) {
    VmQRVConnection connection;
    server_.clear();
    Strings clients;
    channel_.scriptExchange(sharedClientsDocument({"a"}));
    connection.registerClient(server_, client_, locale_, clients);
    EXPECT_EQ(clients, Strings{"a"});
    EXPECT_EQ(requests().at(0).headers.at("Server-ID"), "");
    // The exchange succeeded, yet an empty server ID is what marks a connection as unregistered,
    // so the next query is refused.
    EXPECT_TRUE(throwsNotRegisteredPointer(connection));
}

TEST_F(RegistrationTest, LocaleOfALaterRegistrationReachesEveryFollowingRequest) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    // The second registration replaces the empty locale of the first. The 7 bytes are 5 + 1 + 1,
    // and the part behind the zero byte is dropped.
    registerAs(connection, "s1", "c1", std::string("pt_BR\0x", 7));

    Strings clients;
    std::string events = "e", correlation = "corr";
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.getSharedClients(clients);
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.putEvents(events, clients, correlation);
    channel_.scriptExchange("events");
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.getEvents(events, clients, correlation);
    // The query and putEvents make one request each and getEvents makes two, so both of its
    // exchanges are checked for the locale.
    ASSERT_EQ(requests().size(), 4U);
    for (const SentRequest& request : requests()) {
        EXPECT_EQ(request.headers.at("Locale"), "pt_BR");
    }
}

TEST_F(RegistrationTest, UnregisterClientSendsTheIdentityThenForgetsItButNotTheLocale) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1", "it_IT");
    Strings clients{"x"};
    channel_.scriptExchange(sharedClientsDocument({"c2"}));
    connection.unregisterClient(clients);

    EXPECT_EQ(clients, (Strings{"x", "c2"}));
    // The request still carries the IDs, so they may be cleared only after the headers have been
    // built.
    EXPECT_EQ(requests().at(0).block, "Client-ID=c1\r\nLocale=it_IT\r\n"
                                      "Log-Correlation-ID=VmQRVConnection.unregisterClient\r\n"
                                      "Operation-Name=unregisterClient\r\nServer-ID=s1\r\n"
                                      "Service-Name=VmQRVRequest\r\n\r\n");
    EXPECT_EQ(requests().at(0).body, "VmQRV unregister client");
    EXPECT_TRUE(throwsNotRegisteredPointer(connection));

    channel_.scriptExchange("VmQRV Status check");
    EXPECT_EQ(connection.getStatus(), 0);
    // The log was not reset, so index 1 is the status request. It shows that the locale outlives
    // the registration.
    EXPECT_EQ(requests().at(1).headers.at("Locale"), "it_IT");
}

// There is no registration check in this operation: the empty IDs go out as headers and the
// decision is left to the service.
TEST_F(RegistrationTest, UnregisterClientWithoutRegistrationSendsEmptyIds) {
    VmQRVConnection connection;
    Strings clients;
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.unregisterClient(clients);
    EXPECT_EQ(requests().at(0).block, "Client-ID=\r\n"
                                      "Log-Correlation-ID=VmQRVConnection.unregisterClient\r\n"
                                      "Operation-Name=unregisterClient\r\nServer-ID=\r\n"
                                      "Service-Name=VmQRVRequest\r\n\r\n");
}

// Runs the channel failures of unregisterClient, which reach the caller as the base class and no
// longer as the specific exception class.
class UnregisterSlicingTest : public RegistrationTest,
                              public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(UnregisterSlicingTest, FamilyFailureArrivesAsAPlainExceptionAfterForgettingTheIds) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    // The script must follow registerAs, whose own exchange would otherwise meet the failure.
    GetParam().script(channel_);
    channel_.scriptLastError(std::string("why it failed"), 0);
    Strings clients{"x"};
    bool caughtAsDerived = false;
    bool caughtAsException = false;
    // The handler for the derived class stands first. If the exception still had its specific
    // class it would be caught there, so landing in the second handler proves that just the base
    // part was thrown.
    try {
        connection.unregisterClient(clients);
    } catch (const VmQRVException&) {
        caughtAsDerived = true;
    } catch (const Exception& e) {
        caughtAsException = true;
        EXPECT_EQ(e.getType(), 0);
        // Type and message belong to the base part and are what a caller has left to tell failures
        // apart.
        EXPECT_EQ(e.getMessage(), "why it failed");
    }
    EXPECT_FALSE(caughtAsDerived);
    EXPECT_TRUE(caughtAsException);
    EXPECT_EQ(clients, Strings{"x"});
    // The IDs are gone although the service may not have carried out the request, so the caller
    // must register again before the next query.
    EXPECT_TRUE(throwsNotRegisteredPointer(connection));
}

// The cases are one code for each exception family and one code that belongs to none. They also
// fail at different points: sending the headers, the receive after them, and the first read of the
// answer.
INSTANTIATE_TEST_SUITE_P(
    Failures, UnregisterSlicingTest,
    ::testing::Values(ScriptCase{"Connection", [](auto& c) { c.scriptSend(-2996); }},
                      ScriptCase{"Protocol", [](auto& c) { c.scriptReceive(-3017); }},
                      ScriptCase{"Runtime",
                                 [](auto& c) {
                                     c.scriptReceive(20);
                                     c.scriptReceive(-3016);
                                 }},
                      ScriptCase{"Unrecognised",
                                 [](auto& c) {
                                     c.scriptReceive(20);
                                     c.scriptReceive(-5000);
                                 }}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(RegistrationTest, UnregisterClientLetsDomExceptionPassAndKeepsTheIds) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    // The exchange itself succeeds here and the failure comes from reading the answer, which takes
    // a different path from the channel failures above.
    channel_.scriptExchange("<not-closed>");
    Strings clients;
    EXPECT_THROW(connection.unregisterClient(clients), DomException);
    channel_.scriptExchange(sharedClientsDocument({}));
    // This query would throw if the IDs had been dropped. Its request is the second in the log,
    // after the one for unregistering.
    connection.getSharedClients(clients);
    EXPECT_EQ(requests().at(1).headers.at("Server-ID"), "s1");
    EXPECT_EQ(requests().at(1).headers.at("Client-ID"), "c1");
}

TEST_F(RegistrationTest, GetSharedClientsSendsTheIdentity) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    Strings clients{"x"};
    // The repeated "a" and the empty ID must both arrive: the list is neither made unique nor
    // filtered.
    channel_.scriptExchange(sharedClientsDocument({"a", "b", "a", ""}));
    connection.getSharedClients(clients);
    EXPECT_EQ(clients, (Strings{"x", "a", "b", "a", ""}));
    EXPECT_EQ(requests().at(0).block, "Client-ID=c1\r\n"
                                      "Log-Correlation-ID=VmQRVConnection.getSharedClients\r\n"
                                      "Operation-Name=getSharedClients\r\nServer-ID=s1\r\n"
                                      "Service-Name=VmQRVRequest\r\n\r\n");
    EXPECT_EQ(requests().at(0).body, "VmQRV getClients Operation");
}

TEST_F(RegistrationTest, GetSharedClientsUnregisteredThrowsAPointerAndSendsNothing) {
    VmQRVConnection connection;
    Strings clients{"x"};
    bool caughtAsReference = false;
    try {
        try {
            // A handler for const Exception& does not match a thrown pointer, so the exception
            // passes the inner try and reaches the outer handler. Callers that catch by reference
            // alone would miss it.
            connection.getSharedClients(clients);
        } catch (const Exception&) {
            caughtAsReference = true;
        }
    } catch (Exception* thrown) {
        EXPECT_EQ(thrown->getType(), -2);
        // The object is deleted through its full type, so the delete does not depend on the
        // destructor of the base class.
        delete static_cast<VmQRVProtocolException*>(thrown);
    }
    EXPECT_FALSE(caughtAsReference);
    try {
        connection.getSharedClients(clients);
    } catch (void* thrown) {
        // A void* handler takes a pointer to any object type, but the pointer must be cast back to
        // the type it was thrown as before it can be deleted.
        delete static_cast<VmQRVProtocolException*>(thrown);
    }
    EXPECT_TRUE(throwsNotRegisteredPointer(connection));
    EXPECT_TRUE(channel_.calls().empty());
    EXPECT_EQ(clients, Strings{"x"});
}

// An unreadable answer and the end of the message it must produce. Just the end is compared, so
// the text in front of it may vary.
struct DomCase {
    const char* description;
    std::string answer;
    std::string messageEnd;
};

class SharedClientsDomTest : public RegistrationTest,
                             public ::testing::WithParamInterface<DomCase> {};

// Operations that read a client list share the same rule: a bad answer raises a DOM exception and
// adds nothing to the vector, not even IDs that were read before the fault.
TEST_P(SharedClientsDomTest, EveryReadingOperationThrowsAndLeavesTheVectorUnchanged) {
    const std::vector<std::pair<const char*, std::function<void(VmQRVConnection&, Strings&)>>>
        operations{
            {"registerClient",
             [this](VmQRVConnection& c, Strings& v) {
                 c.registerClient(server_, client_, locale_, v);
             }},
            {"unregisterClient", [](VmQRVConnection& c, Strings& v) { c.unregisterClient(v); }},
            {"getSharedClients", [](VmQRVConnection& c, Strings& v) { c.getSharedClients(v); }},
            {"putEvents",
             [](VmQRVConnection& c, Strings& v) {
                 std::string events = "ev", correlation = "co";
                 c.putEvents(events, v, correlation);
             }},
        };
    for (const auto& [name, operation] : operations) {
        VmQRVConnection connection;
        // Registration is needed for putEvents and getSharedClients to get as far as reading the
        // answer. It also clears the log of the previous operation.
        registerAs(connection, "s1", "c1");
        channel_.scriptExchange(GetParam().answer);
        Strings clients{"x"};
        // A structured binding cannot be captured directly by a lambda in C++17, so the operation
        // is captured under a new name.
        const Thrown thrown = catchThrown([&, &run = operation] { run(connection, clients); });
        EXPECT_EQ(thrown.kind, ThrownClass::dom) << name;
        EXPECT_THAT(thrown.message, EndsWith(GetParam().messageEnd)) << name;
        EXPECT_EQ(clients, Strings{"x"}) << name;
        // The exchange is completed before the answer is parsed, so a bad document does not leave
        // it open in the channel.
        EXPECT_EQ(channel_.functions().back(), "VmQrv_Complete") << name;
    }
}

// The reader's report for an answer that is no document at all.
const std::string structureFault = ": line 1, char 1\nMessage: invalid document structure\n";

// In "<a><b></a>" character 9 is the name right after "</", where the end of 'b' was expected. The
// foreign child follows two valid IDs, which must not reach the vector, and the last case shows
// that element names are compared with their case.
INSTANTIATE_TEST_SUITE_P(
    Answers, SharedClientsDomTest,
    ::testing::Values(DomCase{"NotXml", "VmQRV register client", structureFault},
                      DomCase{"Empty", "", structureFault},
                      DomCase{"Unclosed", "<a><b></a>",
                              ": line 1, char 9\nMessage: expected end of tag 'b'\n"},
                      DomCase{"ForeignChildAfterValidOnes",
                              "<r><sharedClients>a</sharedClients><sharedClients>b"
                              "</sharedClients><other/><sharedClients>c</sharedClients></r>",
                              "Unexpected node name: other"},
                      DomCase{"WrongCase", "<r><SharedClients>a</SharedClients></r>",
                              "Unexpected node name: SharedClients"}),
    [](const auto& info) { return std::string(info.param.description); });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
