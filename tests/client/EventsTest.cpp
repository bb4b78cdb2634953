/*
 * Covers the two event operations of a connection: what they send, how they change the caller's
 * strings and vectors, and what is left behind when they fail. putEvents is one exchange whose
 * answer is appended to the client vector. getEvents takes the events from a first exchange as raw
 * text, then empties the vector and refills it from a second exchange. Most tests register through
 * registerAs first, which leaves an empty call log, and then script the answers in the order in
 * which the exchanges use them up.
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

using Util::DomException;
using Strings = std::vector<std::string>;

// Supplies arguments with recognisable old values: the "x" in the vector tells appending,
// replacing and leaving alone apart.
class EventsTest : public ConnectionDoubleTest {
protected:
    std::string events_ = "event one;event two";
    std::string correlation_ = "app-42";
    Strings clients_{"x"};
};

TEST_F(EventsTest, UnregisteredConnectionRefusesBothByValueAndSendsNothing) {
    const std::vector<std::function<void(VmQRVConnection&)>> operations{
        [this](VmQRVConnection& c) { c.putEvents(events_, clients_, correlation_); },
        [this](VmQRVConnection& c) { c.getEvents(events_, clients_, correlation_); },
    };
    for (const auto& operation : operations) {
        VmQRVConnection connection;
        const Thrown thrown = catchThrown([&] { operation(connection); });
        EXPECT_EQ(thrown.kind, ThrownClass::protocol);
        EXPECT_EQ(thrown.type, -2);
        EXPECT_EQ(thrown.message, "Client not Registered with Quorvane");
        // EXPECT_THROW matches an object thrown by value and would not match a pointer to it. The
        // repeated call also shows that the refusal does not change the connection's state.
        EXPECT_THROW(operation(connection), VmQRVProtocolException);
    }
    EXPECT_TRUE(channel_.calls().empty());
    EXPECT_EQ(events_, "event one;event two");
    EXPECT_EQ(clients_, Strings{"x"});
}

TEST_F(EventsTest, PutEventsSendsTheEventsAsBodyAndAppendsTheSharedClients) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    // 5000 bytes do not fit into one send, so the body must arrive as two chunks that join to the
    // same text.
    events_ = std::string(5000, 'e');
    channel_.scriptExchange(sharedClientsDocument({"a", "b"}));
    connection.putEvents(events_, clients_, correlation_);

    EXPECT_EQ(clients_, (Strings{"x", "a", "b"}));
    ASSERT_EQ(requests().size(), 1U);
    EXPECT_EQ(requests()[0].block, "Client-ID=c1\r\nLog-Correlation-ID=app-42\r\n"
                                   "Operation-Name=putEvents\r\nServer-ID=s1\r\n"
                                   "Service-Name=VmQRVRequest\r\n\r\n");
    EXPECT_EQ(requests()[0].body, events_);
    EXPECT_EQ(requests()[0].bodyChunks, 2);
}

TEST_F(EventsTest, PutEventsWithEmptyEventsSendsAnEmptyBody) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    events_.clear();
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.putEvents(events_, clients_, correlation_);
    // No send is made for an empty body, yet its end is still signalled: one VmQrv_SendEOF closes
    // the header block and the other the body.
    EXPECT_EQ(requests().at(0).bodyChunks, 0);
    EXPECT_EQ(channel_.count("VmQrv_SendEOF"), 2);
}

TEST_F(EventsTest, PutEventsRefusesAZeroByteBeforeAnythingIsSent) {
    VmQRVConnection connection;
    // Registered, but the channel is not initialised yet: not even VmQrv_Init may happen.
    channel_.scriptInit(1001);
    std::string server = "s1", client = "c1", locale;
    // A failed registration keeps the IDs, which gives the state needed here: registered, with the
    // channel still to be initialised.
    EXPECT_THROW(connection.registerClient(server, client, locale, clients_),
                 VmQRVConnectionException);
    channel_.reset();

    // The length 12 is 5 + 1 + 6, so the zero byte sits at offset 5, the position the message must
    // report.
    events_ = std::string("first\0second", 12);
    const Thrown thrown =
        catchThrown([&] { connection.putEvents(events_, clients_, correlation_); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    // The type is 0 here, while the refusal of an unregistered connection carries -2 in the same
    // exception class.
    EXPECT_EQ(thrown.type, 0);
    EXPECT_THAT(thrown.message, ::testing::HasSubstr("zero byte at offset 5"));
    EXPECT_TRUE(channel_.calls().empty());
    EXPECT_EQ(clients_, Strings{"x"});
}

TEST_F(EventsTest, CorrelationTextIsCutAtAZeroByte) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    // The correlation text is shortened silently, whereas a zero byte in the events is refused.
    correlation_ = std::string("trace\0hidden", 12);
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.putEvents(events_, clients_, correlation_);
    channel_.scriptExchange("events");
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.getEvents(events_, clients_, correlation_);
    // putEvents accounts for one request and getEvents for two. The third is the client query,
    // which carries a correlation text of its own.
    ASSERT_EQ(requests().size(), 3U);
    EXPECT_EQ(requests()[0].headers.at("Log-Correlation-ID"), "trace");
    EXPECT_EQ(requests()[1].headers.at("Log-Correlation-ID"), "trace");
}

TEST_F(EventsTest, GetEventsRunsTwoExchangesAndRefillsTheVector) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    // This text would fail in the XML reader, so receiving it unchanged proves that the first
    // answer is not parsed.
    const std::string answer = "<not xml & not parsed";
    channel_.scriptExchange(answer);
    channel_.scriptExchange(sharedClientsDocument({"a", "b"}));
    connection.getEvents(events_, clients_, correlation_);

    EXPECT_EQ(events_, answer);
    EXPECT_EQ(clients_, (Strings{"a", "b"}));
    ASSERT_EQ(requests().size(), 2U);
    EXPECT_EQ(requests()[0].block, "Client-ID=c1\r\nLog-Correlation-ID=app-42\r\n"
                                   "Operation-Name=getEvents\r\nServer-ID=s1\r\n"
                                   "Service-Name=VmQRVRequest\r\n\r\n");
    EXPECT_EQ(requests()[0].body, "Get Events Request");
    // The second exchange is an ordinary getSharedClients request, and the caller's correlation
    // text is not passed on to it.
    EXPECT_EQ(requests()[1].headers.at("Operation-Name"), "getSharedClients");
    EXPECT_EQ(requests()[1].headers.at("Log-Correlation-ID"), "VmQRVConnection.getSharedClients");
    EXPECT_EQ(requests()[1].body, "VmQRV getClients Operation");
    EXPECT_EQ(channel_.count("VmQrv_Complete"), 2);
}

TEST_F(EventsTest, GetEventsHandsAnEmptyAnswerOverUnchanged) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    channel_.scriptExchange("");
    channel_.scriptExchange(sharedClientsDocument({}));
    connection.getEvents(events_, clients_, correlation_);
    // An empty answer is a valid result and still overwrites the old events.
    EXPECT_EQ(events_, "");
    EXPECT_TRUE(clients_.empty());
}

TEST_F(EventsTest, GetEventsFailingInTheFirstExchangeChangesNothing) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    channel_.scriptReceive(-3010);
    EXPECT_THROW(connection.getEvents(events_, clients_, correlation_), VmQRVRuntimeException);
    EXPECT_EQ(events_, "event one;event two");
    EXPECT_EQ(clients_, Strings{"x"});
    // The one request is the failed one: the second exchange is not begun, and the vector is not
    // emptied before the first has succeeded.
    EXPECT_EQ(requests().size(), 1U);
}

TEST_F(EventsTest, GetEventsFailingInTheSecondExchangeKeepsTheEventsAndAnEmptyVector) {
    // The second exchange can fail in the channel or while its answer is read. The exception
    // classes differ, but the caller's data must end up the same.
    const std::vector<std::function<void(Testing::ChannelDouble&)>> secondFailures{
        [](auto& c) { c.scriptReceive(-3017); },
        [](auto& c) { c.scriptExchange("<broken"); },
    };
    for (std::size_t i = 0; i < secondFailures.size(); ++i) {
        VmQRVConnection connection;
        registerAs(connection, "s1", "c1");
        // The previous round left the vector empty, so it is refilled to make the emptying visible
        // again.
        clients_ = {"x"};
        channel_.scriptExchange("queued events");
        // The failure is scripted after the good answer, so it meets the second exchange.
        secondFailures[i](channel_);
        if (i == 0) {
            EXPECT_THROW(connection.getEvents(events_, clients_, correlation_),
                         VmQRVProtocolException);
        } else {
            EXPECT_THROW(connection.getEvents(events_, clients_, correlation_), DomException);
        }
        EXPECT_EQ(events_, "queued events");
        EXPECT_TRUE(clients_.empty());
        EXPECT_EQ(requests().size(), 2U);
    }
}

TEST_F(EventsTest, PutEventsWithAForeignAnswerHasDeliveredTheEvents) {
    VmQRVConnection connection;
    registerAs(connection, "s1", "c1");
    channel_.scriptExchange("<r><unexpected/></r>");
    EXPECT_THROW(connection.putEvents(events_, clients_, correlation_), DomException);
    // The answer is read after the body has been sent, so an exception here does not mean that the
    // events were not delivered, and a retry could send them twice.
    EXPECT_EQ(requests().at(0).body, events_);
    EXPECT_EQ(clients_, Strings{"x"});
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
