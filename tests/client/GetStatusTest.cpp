#include <functional>

#include <gtest/gtest.h>

#include <vmqrv/VmQRVConnection.h>

#include "tests/client/ConnectionDoubleTest.h"
#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

struct StatusCase {
    const char* name;
    std::string answer;
    int result;
};

class GetStatusResultTest : public ConnectionDoubleTest,
                            public ::testing::WithParamInterface<StatusCase> {};

TEST_P(GetStatusResultTest, ZeroOnlyForTheEchoedBody) {
    VmQRVConnection connection;
    channel_.scriptExchange(GetParam().answer);
    EXPECT_EQ(connection.getStatus(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Answers, GetStatusResultTest,
                         ::testing::Values(StatusCase{"Echoed", "VmQRV Status check", 0},
                                           StatusCase{"LineFeedAfter", "VmQRV Status check\n", -2},
                                           StatusCase{"ZeroByteAfter",
                                                      std::string("VmQRV Status check\0", 19), -2},
                                           StatusCase{"Shorter", "VmQRV Status", -2},
                                           StatusCase{"LowerCase", "vmqrv status check", -2},
                                           StatusCase{"Empty", "", -2}),
                         [](const auto& info) { return std::string(info.param.name); });

using GetStatusTest = ConnectionDoubleTest;

TEST_F(GetStatusTest, SendsThreeHeadersAndTheStatusBody) {
    VmQRVConnection connection;
    channel_.scriptExchange("VmQRV Status check");
    ASSERT_EQ(connection.getStatus(), 0);
    // The order is the contract: the header block is sent, closed and answered before the body
    // goes out, and VmQrv_Complete comes after the last receive.
    EXPECT_EQ(
        channel_.functions(),
        (std::vector<std::string>{"VmQrv_Init", "VmQrv_SendNoAck", "VmQrv_SendEOF", "VmQrv_Receive",
                                  "VmQrv_SendNoAck", "VmQrv_SendEOF", "VmQrv_Receive",
                                  "VmQrv_Receive", "VmQrv_Receive", "VmQrv_Complete"}));
    EXPECT_EQ(channel_.sentTexts(),
              (std::vector<std::string>{"Log-Correlation-ID=VmQRVConnection.getStatus\r\n"
                                        "Operation-Name=getStatus\r\n"
                                        "Service-Name=VmQRVRequest\r\n\r\n",
                                        "VmQRV Status check"}));
}

TEST_F(GetStatusTest, RegisteredConnectionSendsItsLocaleButNoIdentity) {
    VmQRVConnection connection;
    // The length 13 is 5 + 1 + 7. The locale is cut at the zero byte, so the header carries just
    // "de_DE".
    registerAs(connection, "s1", "c1", std::string("de_DE\0ignored", 13));
    channel_.scriptExchange("VmQRV Status check");
    ASSERT_EQ(connection.getStatus(), 0);
    EXPECT_EQ(requests().at(0).block, "Locale=de_DE\r\n"
                                      "Log-Correlation-ID=VmQRVConnection.getStatus\r\n"
                                      "Operation-Name=getStatus\r\n"
                                      "Service-Name=VmQRVRequest\r\n\r\n");
}

class GetStatusFailureTest : public ConnectionDoubleTest,
                             public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(GetStatusFailureTest, EveryFailureBecomesTheOneConnectionException) {
    VmQRVConnection connection;
    // A detailed error text is made available on purpose, to show that getStatus does not let it
    // through.
    channel_.scriptLastError(std::string("specific cause"), 0);
    GetParam().script(channel_);
    const Thrown thrown = catchThrown([&] { connection.getStatus(); });
    EXPECT_EQ(thrown.kind, ThrownClass::connection);
    EXPECT_EQ(thrown.type, -1);
    EXPECT_EQ(thrown.message, "VmQRV Connection failed");
}

// Each case stops the exchange at a later or different step. A positive return value is not enough
// for success: 7 in reply to the header block and an answer piece of 20000 fail like the negative
// codes.
INSTANTIATE_TEST_SUITE_P(
    Failures, GetStatusFailureTest,
    ::testing::Values(ScriptCase{"InitConnection", [](auto& c) { c.scriptInit(1001); }},
                      ScriptCase{"InitProtocol", [](auto& c) { c.scriptInit(1002); }},
                      ScriptCase{"InitUnrecognised", [](auto& c) { c.scriptInit(5); }},
                      ScriptCase{"HeaderSend", [](auto& c) { c.scriptSend(-3001); }},
                      ScriptCase{"HandShakeProtocol", [](auto& c) { c.scriptReceive(-3017); }},
                      ScriptCase{"HandShakeUnexpected", [](auto& c) { c.scriptReceive(7); }},
                      ScriptCase{"BodyRuntime",
                                 [](auto& c) {
                                     // Results are used up per function in call order: the receive
                                     // after the headers and the first send succeed, so -3009
                                     // meets the send of the body.
                                     c.scriptReceive(19);
                                     c.scriptSend(1);
                                     c.scriptSend(-3009);
                                 }},
                      ScriptCase{"AnswerPiece",
                                 [](auto& c) {
                                     // The first receive belongs to the header block, so the
                                     // second value meets the first read of the answer.
                                     c.scriptReceive(20);
                                     c.scriptReceive(-2);
                                 }},
                      ScriptCase{"AnswerOversizedPiece",
                                 [](auto& c) {
                                     c.scriptReceive(20);
                                     c.scriptReceive(20000);
                                 }}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(GetStatusTest, HeaderThatCannotBeConvertedBecomesTheConnectionException) {
    VmQRVConnection connection;
    std::string server = "s1", client = "c1", locale = "\xFF";
    std::vector<std::string> clients;
    // The byte 0xFF cannot occur in UTF-8. The registration fails but leaves the locale stored, so
    // the next operation meets the same conversion error.
    EXPECT_THROW(connection.registerClient(server, client, locale, clients), VmQRVRuntimeException);
    channel_.reset();
    const Thrown thrown = catchThrown([&] { connection.getStatus(); });
    EXPECT_EQ(thrown.kind, ThrownClass::connection);
    EXPECT_EQ(thrown.type, -1);
    // The headers are converted before the channel is touched, so not even VmQrv_Init is recorded.
    EXPECT_TRUE(channel_.calls().empty());
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
