// The seven channel functions against the service embedded in this process.
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/SharedClientsText.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// VmQrv_Receive is given no length, so the buffer must hold the largest piece, 16384 bytes. The
// tests look only at the return codes, never at what is left in here.
char buffer[16384];

// Each test uses a server ID of its own, since all share the one embedded service.
std::string testServerId() {
    // The name is unique within the fixture, which keeps clients left registered by one test out
    // of another's answers. RefusalsOfTheServiceArriveWithTheirReason spells its own name in an
    // expected text, so renaming that test means changing the text too.
    return testing::UnitTest::GetInstance()->current_test_info()->name();
}

class ChannelEmbeddedTest : public testing::Test {
protected:
    // The variables are cleared before initChannel because Init is what reads them; a test that
    // sets them would otherwise pass its settings on to the next one.
    void SetUp() override {
        unsetenv("VMQRV_ENDPOINT");
        unsetenv("VMQRV_TIMEOUT_MS");
        ASSERT_EQ(initChannel(), 0);
    }
    // Drops an exchange that a test left unfinished on this thread. Registrations in the embedded
    // service outlive it.
    void TearDown() override { VmQrv_Term(); }

    // Copies the text, since the pointer belongs to the channel and a later failure may change
    // what it shows.
    std::string lastError() {
        const char* text = nullptr;
        EXPECT_EQ(VmQrv_GetLastError(&text), 0);
        return text == nullptr ? "" : text;
    }

    const std::string server_ = testServerId();
};

// The check needs a process in which VmQrv_Init has never run. The threadsafe style starts the
// test program anew for the child instead of only forking this one, whatever tests ran before. The
// child reports through its exit code, 0 when both code and text are right, because failed
// expectations there would not reach the parent.
TEST(ChannelBeforeInitTest, ExchangeBeforeInitIsOutOfOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int code = VmQrv_SendNoAck("\r\n");
            const char* text = nullptr;
            VmQrv_GetLastError(&text);
            std::exit(code == -3099 &&
                              std::strcmp(text, "VmQrv_SendNoAck called before VmQrv_Init") == 0
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Hand-shake 19 answers the header block and 20 the body; the pieces come after both. 40000 bytes
// make two full pieces and a rest of 40000 - 2 * 16384 = 7232.
TEST_F(ChannelEmbeddedTest, StatusEchoesTheBodyInPiecesOfAtMost16384) {
    const std::string body(40000, 's');
    const ExchangeResult result = runExchange(operationBlock("getStatus"), body);
    ASSERT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.handshakes, (std::vector<int>{19, 20}));
    EXPECT_EQ(result.pieces, (std::vector<int>{16384, 16384, 7232}));
    EXPECT_EQ(result.answer, body);
}

// The edges of the splitting: an answer that fills one piece exactly is not followed by an empty
// piece, and an empty answer has no piece at all.
TEST_F(ChannelEmbeddedTest, AnswerOfExactlyOnePieceAndEmptyAnswer) {
    const ExchangeResult exact = runExchange(operationBlock("getStatus"), std::string(16384, 'x'));
    EXPECT_EQ(exact.pieces, std::vector<int>{16384});
    const ExchangeResult empty = runExchange(operationBlock("getStatus"), "");
    ASSERT_EQ(empty.code, 0) << empty.error;
    EXPECT_TRUE(empty.pieces.empty());
    EXPECT_EQ(empty.answer, "");
}

TEST_F(ChannelEmbeddedTest, InitIsHarmlessWhenRepeated) {
    const ChannelClient client{server_, "a"};
    ASSERT_EQ(client.call("registerClient").code, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(initChannel(), 0);
    }
    // The list is empty because the document leaves out the client that asks, and "a" is the only
    // one registered.
    EXPECT_EQ(client.call("getSharedClients").answer, sharedClientsDocument({}))
        << "Init keeps registrations and the exchange state";
}

// A refused Init does not fall back on the settings of the last good one: exchanges fail with
// -2999 until an Init succeeds. Null functions give 1002, unusable settings 1001.
TEST_F(ChannelEmbeddedTest, InitRefusesNullFunctionsAndUnusableSettings) {
    EXPECT_EQ(VmQrv_Init(nullptr, std::free), 1002);
    EXPECT_EQ(lastError(), "VmQrv_Init needs an allocation and a release function");
    EXPECT_EQ(VmQrv_Init(std::malloc, nullptr), 1002);

    setenv("VMQRV_ENDPOINT", "pipe:/x", 1);
    EXPECT_EQ(initChannel(), 1001);
    EXPECT_EQ(lastError(), "VMQRV_ENDPOINT: endpoint \"pipe:/x\": expected embedded, unix:PATH, "
                           "tcp:HOST:PORT or tls:HOST:PORT");
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "x").code, -2999)
        << "an exchange uses what the latest VmQrv_Init read";

    // The endpoint is put right first, so that the timeout is the only setting left to refuse.
    setenv("VMQRV_ENDPOINT", "embedded", 1);
    setenv("VMQRV_TIMEOUT_MS", "0", 1);
    EXPECT_EQ(initChannel(), 1001);
    EXPECT_EQ(lastError(), "VMQRV_TIMEOUT_MS: \"0\" is not a number of milliseconds from 1 to "
                           "86400000");
    const ExchangeResult result = runExchange(operationBlock("getStatus"), "x");
    EXPECT_EQ(result.code, -2999);
    EXPECT_EQ(result.error, lastError());

    setenv("VMQRV_TIMEOUT_MS", "250", 1);
    EXPECT_EQ(initChannel(), 0);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "x").answer, "x");
}

// Drives the channel into a state, then makes one call out of order there.
struct OutOfOrderCase {
    const char* name;
    // Counts entries of the steps array in the test below: 0 starts no exchange, 4 stops after the
    // body text was sent, 7 after the first answer piece was read.
    int setupCalls; // how far into an exchange to go first
    const char* call;
    const char* error;
};

// GoogleTest finds this overload by argument lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const OutOfOrderCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelCallOrderTest : public ChannelEmbeddedTest,
                             public testing::WithParamInterface<OutOfOrderCase> {};

// Names other than the two tested here run VmQrv_Complete, so a new call in the table needs a
// branch of its own.
int callByName(const std::string& name) {
    if (name == "SendEOF") {
        return VmQrv_SendEOF();
    }
    if (name == "Receive") {
        return VmQrv_Receive(buffer);
    }
    return VmQrv_Complete();
}

TEST_P(ChannelCallOrderTest, RefusesWith3099AndEndsTheExchange) {
    const std::string block = operationBlock("getStatus");
    // The steps of one exchange whose answer has two pieces.
    const std::string body(20000, 'b');
    // The first Receive takes hand-shake 19, the second 20, and the third the first piece of the
    // answer. After all seven steps 20000 - 16384 = 3616 bytes are still unread, which is the
    // state CompleteMidAnswer needs.
    const std::function<int()> steps[] = {
        [&] { return VmQrv_SendNoAck(block.c_str()); },
        [] { return VmQrv_SendEOF(); },
        [] { return VmQrv_Receive(buffer); },
        [&] { return VmQrv_SendNoAck(body.c_str()); },
        [] { return VmQrv_SendEOF(); },
        [] { return VmQrv_Receive(buffer); },
        [] { return VmQrv_Receive(buffer); },
    };
    for (int i = 0; i < GetParam().setupCalls; ++i) {
        // Steps that succeed return 0 or more, so a negative code means that the wanted state was
        // not reached and the check below would prove nothing.
        ASSERT_GE(steps[i](), 0) << "step " << i;
    }
    EXPECT_EQ(callByName(GetParam().call), -3099);
    EXPECT_EQ(lastError(), GetParam().error);
    EXPECT_EQ(VmQrv_Receive(buffer), -3099) << "the exchange has ended";
    EXPECT_EQ(runExchange(block, "next").answer, "next") << "the next exchange works";
}

// The name of each case becomes part of the test's name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, ChannelCallOrderTest,
    testing::Values(
        OutOfOrderCase{"ReceiveWithoutExchange", 0, "Receive",
                       "VmQrv_Receive called out of order: no exchange is in progress"},
        OutOfOrderCase{"SendEofWithoutExchange", 0, "SendEOF",
                       "VmQrv_SendEOF called out of order: no exchange is in progress"},
        OutOfOrderCase{"CompleteWithoutExchange", 0, "Complete",
                       "VmQrv_Complete called out of order: no exchange is in progress"},
        OutOfOrderCase{"ReceiveInsideHeader", 1, "Receive",
                       "VmQrv_Receive called out of order: the header block has not been ended "
                       "with VmQrv_SendEOF"},
        OutOfOrderCase{"SecondEofAfterHeader", 2, "SendEOF",
                       "VmQrv_SendEOF called out of order: the hand-shake has not been received "
                       "after the header block"},
        OutOfOrderCase{"ReceiveInsideBody", 4, "Receive",
                       "VmQrv_Receive called out of order: the body has not been ended with "
                       "VmQrv_SendEOF"},
        OutOfOrderCase{"CompleteBeforeAnswer", 5, "Complete",
                       "VmQrv_Complete called out of order: the answer has not been received "
                       "after the body"},
        OutOfOrderCase{"CompleteMidAnswer", 7, "Complete",
                       "VmQrv_Complete called out of order: the answer has not been read to its "
                       "end"}),
    [](const testing::TestParamInfo<OutOfOrderCase>& info) { return info.param.name; });

TEST_F(ChannelEmbeddedTest, CompleteAfterTheEndThenNothingIsPending) {
    ExchangeResult result = runExchange(operationBlock("getStatus"), "x", Finish::abandon);
    ASSERT_EQ(result.code, 0);
    EXPECT_EQ(VmQrv_Receive(buffer), -3099);
    EXPECT_EQ(lastError(), "VmQrv_Receive called out of order: the exchange has not been "
                           "completed with VmQrv_Complete");
    // The refused Receive ended the first exchange, so a second one is brought to the same point
    // to show that Complete is accepted there, and only once.
    runExchange(operationBlock("getStatus"), "x", Finish::abandon);
    EXPECT_EQ(VmQrv_Complete(), 0);
    EXPECT_EQ(VmQrv_Complete(), -3099);
}

TEST_F(ChannelEmbeddedTest, NullTextAndNullBufferAreRefused) {
    EXPECT_EQ(VmQrv_SendNoAck(nullptr), -3002);
    EXPECT_EQ(lastError(), "VmQrv_SendNoAck called with a null text");
    // Brings the exchange to where a Receive is due, so that the refusal is about the null buffer
    // and not about the order of calls.
    VmQrv_SendNoAck(operationBlock("getStatus").c_str());
    VmQrv_SendEOF();
    EXPECT_EQ(VmQrv_Receive(nullptr), -3002);
    EXPECT_EQ(VmQrv_GetLastError(nullptr), 1);
}

TEST_F(ChannelEmbeddedTest, LastErrorStaysUntilTheNextFailure) {
    EXPECT_EQ(VmQrv_Complete(), -3099);
    const char* text = nullptr;
    ASSERT_EQ(VmQrv_GetLastError(&text), 0);
    const std::string expected = text;
    const char* again = nullptr;
    VmQrv_GetLastError(&again);
    EXPECT_EQ(again, text);
    ASSERT_EQ(runExchange(operationBlock("getStatus"), "ok").code, 0);
    // Reads through the pointer obtained before the exchange: the text must stay in place as well
    // as unchanged.
    EXPECT_EQ(text, expected) << "a successful exchange leaves the text alone";
}

// Each block is refused for a different reason, yet all arrive as -3017 and differ only in the
// text. In the last one "d" and "e" are bytes 0 and 1, so the invalid byte is number 2.
TEST_F(ChannelEmbeddedTest, RefusalsOfTheServiceArriveWithTheirReason) {
    const struct {
        std::string block;
        int code;
        const char* error;
    } cases[] = {
        {operationBlock("flushAll", server_, "a"), -3017, "unknown operation \"flushAll\""},
        {operationBlock("getEvents", server_, "ghost"), -3017,
         "client \"ghost\" of server ID \"RefusalsOfTheServiceArriveWithTheirReason\" is not "
         "registered"},
        {"Operation-Name=getStatus\r\n", -3017,
         "malformed header block: header block does not end with an empty line"},
        {headerBlock({{"Service-Name", "VmQRVRequest"},
                      {"Operation-Name", "getStatus"},
                      {"Locale", "de\xFF"}}),
         -3017, "malformed header block: header \"Locale\": invalid UTF-8 at byte 2"},
    };
    for (const auto& c : cases) {
        const ExchangeResult result = runExchange(c.block, "body");
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.handshakes, std::vector<int>{19}) << "refused after the body";
    }
}

TEST_F(ChannelEmbeddedTest, OversizedBodyIsRefusedWhileItIsSent) {
    const std::string chunk(4096, 'x');
    ASSERT_EQ(VmQrv_SendNoAck(operationBlock("getStatus").c_str()), 1);
    VmQrv_SendEOF();
    ASSERT_EQ(VmQrv_Receive(buffer), 19);
    int code = 1;
    int chunks = 0;
    // The bound of 5000 ends the loop should the limit never be enforced.
    while (code > 0 && chunks < 5000) {
        code = VmQrv_SendNoAck(chunk.c_str());
        ++chunks;
    }
    EXPECT_EQ(code, -3010);
    // 4096 chunks of 4096 bytes fill the 16777216 exactly and are accepted; the next chunk is the
    // one refused. That refusal ends the exchange, hence the -3099 for the SendEOF after it.
    EXPECT_EQ(chunks, 16 * 1024 * 1024 / 4096 + 1);
    EXPECT_EQ(lastError(), "request body exceeds 16777216 bytes, the limit of embedded");
    EXPECT_EQ(VmQrv_SendEOF(), -3099);
}

// The answers depend on the order of calls: each lists the clients registered at that moment
// without the asking one. Events put by "a" reach "b" joined in the order they were put, and a
// completed getEvents takes them off the queue.
TEST_F(ChannelEmbeddedTest, ConnectionsOfOneProcessShareTheService) {
    const ChannelClient a{server_, "a"};
    const ChannelClient b{server_, "b"};
    EXPECT_EQ(a.call("registerClient").answer, sharedClientsDocument({}));
    EXPECT_EQ(b.call("registerClient").answer, sharedClientsDocument({"a"}));
    EXPECT_EQ(a.call("putEvents", "e1;").answer, sharedClientsDocument({"b"}));
    EXPECT_EQ(a.call("putEvents", "e2;").answer, sharedClientsDocument({"b"}));
    EXPECT_EQ(b.call("getEvents", "Get Events Request").answer, "e1;e2;");
    EXPECT_EQ(b.call("getEvents", "Get Events Request").answer, "");
    EXPECT_EQ(a.call("unregisterClient").answer, sharedClientsDocument({"b"}));
    EXPECT_EQ(b.call("getSharedClients").answer, sharedClientsDocument({}));
}

// Only VmQrv_Complete acknowledges a delivery. The same events are fetched after a cut-off
// exchange, after one read to its end but not completed, and after Term; the first completed fetch
// then leaves the queue empty.
TEST_F(ChannelEmbeddedTest, EventsStayQueuedUntilTheExchangeIsCompleted) {
    const ChannelClient a{server_, "a"};
    const ChannelClient b{server_, "b"};
    a.call("registerClient");
    b.call("registerClient");
    const std::string events(40000, 'e');
    ASSERT_EQ(a.call("putEvents", events).code, 0);

    EXPECT_EQ(b.call("getEvents", "", Finish::firstPiece).pieces, std::vector<int>{16384});
    EXPECT_EQ(b.call("getEvents", "", Finish::abandon).answer, events)
        << "a new exchange abandons the cut-off one";
    b.call("getEvents", "", Finish::firstPiece);
    VmQrv_Term();
    EXPECT_EQ(b.call("getEvents").answer, events) << "Term drops the exchange unacknowledged";
    EXPECT_EQ(b.call("getEvents").answer, "");
}

TEST_F(ChannelEmbeddedTest, ThreadsHaveExchangesOfTheirOwn) {
    const ChannelClient a{server_, "a"};
    const ChannelClient b{server_, "b"};
    a.call("registerClient");
    b.call("registerClient");
    a.call("putEvents", std::string(20000, 'e'));

    ExchangeResult first = b.call("getEvents", "", Finish::firstPiece);
    ASSERT_EQ(first.pieces, std::vector<int>{16384});
    // The other thread runs while this one is in the middle of an answer. Its refused Complete
    // would end an exchange of its own thread, so this one going on afterwards shows that the
    // state is kept per thread.
    std::thread other([&] {
        ASSERT_EQ(initChannel(), 0);
        EXPECT_EQ(VmQrv_Complete(), -3099) << "nothing in progress on this thread";
        EXPECT_EQ(a.call("getSharedClients").answer, sharedClientsDocument({"b"}));
    });
    other.join();
    EXPECT_EQ(VmQrv_Receive(buffer), 20000 - 16384) << "this thread's exchange goes on";
    // -1 marks the end of the answer. It has to be read before Complete is accepted, and that
    // Complete is what empties the queue for the last check.
    EXPECT_EQ(VmQrv_Receive(buffer), -1);
    EXPECT_EQ(VmQrv_Complete(), 0);
    EXPECT_EQ(b.call("getEvents").answer, "");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
