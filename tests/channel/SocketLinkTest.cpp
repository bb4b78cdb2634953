// The channel's checks of the frame that answers a request, against a fake service: a frame
// that cannot be an answer is reported as a malformed frame and the connection is closed.
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FakeService.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/ListenEndpoint.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

constexpr std::uint32_t answerLimit = 1073741824; // 2^30
constexpr FakeService::Then closeAtOnce = FakeService::Then::closeAtOnce;

class SocketLinkTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("VMQRV_ENDPOINT", peer_.endpoint().c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
        ASSERT_EQ(initChannel(), 0);
    }
    void TearDown() override { VmQrv_Term(); }

    // One exchange of the channel against the peer, which answers with @p reply.
    ExchangeResult exchangeWith(const std::string& reply, FakeService::Then then,
                                FakeService::Served& served) {
        std::future<FakeService::Served> peerSide = std::async(
            std::launch::async, [this, &reply, then] { return peer_.serveOne(reply, then); });
        ExchangeResult result = runExchange(operationBlock("getStatus"), "status");
        served = peerSide.get();
        return result;
    }

    TempDir dir_;
    FakeService peer_{listenEndpoint(dir_, "peer.sock")};
};

TEST_F(SocketLinkTest, AnswersThatFitAreHandedOn) {
    FakeService::Served served;
    const ExchangeResult answer = exchangeWith(answerFrame("ok"), closeAtOnce, served);
    EXPECT_EQ(answer.code, 0) << answer.error;
    EXPECT_EQ(answer.answer, "ok");
    EXPECT_TRUE(served.requestRead);

    // A failure frame with a negative code is the service's failure, passed on as it is. Over
    // TCP (Windows) the channel learns that the peer closed its kept connection only once the
    // next request is sent on it, and repeats that request: the exchange starts afresh instead.
#if defined(_WIN32)
    VmQrv_Term();
    ASSERT_EQ(initChannel(), 0);
#endif
    const ExchangeResult failure =
        exchangeWith(failureFrame(-3017, "refused"), closeAtOnce, served);
    EXPECT_EQ(failure.code, -3017);
    EXPECT_EQ(failure.error, "refused");
}

struct BadAnswer {
    const char* name;
    std::string bytes;
    std::string fault;
};

void PrintTo(const BadAnswer& answer, std::ostream* out) {
    *out << answer.name;
}

class SocketLinkBadAnswerTest : public SocketLinkTest,
                                public testing::WithParamInterface<BadAnswer> {};

TEST_P(SocketLinkBadAnswerTest, IsAMalformedFrameAndClosesTheConnection) {
    FakeService::Served served;
    const ExchangeResult result =
        exchangeWith(GetParam().bytes, FakeService::Then::awaitClose, served);
    ASSERT_TRUE(served.requestRead);
    EXPECT_EQ(result.code, -751);
    EXPECT_EQ(result.error, "malformed frame from " + peer_.endpoint() + ": " + GetParam().fault);
    EXPECT_TRUE(served.closedByChannel);

    // The next exchange connects again.
    const ExchangeResult next = exchangeWith(answerFrame("next"), closeAtOnce, served);
    EXPECT_EQ(next.code, 0) << next.error;
    EXPECT_EQ(next.answer, "next");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SocketLinkBadAnswerTest,
    testing::Values(BadAnswer{"NotAFrame", "HTTP/1.1 200 OK\r\n\r\n",
                              "not a frame of this wire format (bad magic)"},
                    BadAnswer{"Request", frameBytes(1, 1, 0, 0, 0),
                              "a frame of type 1 where an answer belongs"},
                    BadAnswer{"Acknowledgement", frameBytes(1, 4, 0, 0, 1),
                              "a frame of type 4 where an answer belongs"},
                    BadAnswer{"AnswerPastTheLimit", frameBytes(1, 2, answerLimit + 1, 0, 0) + "abc",
                              "an answer of 1073741825 bytes, more than 1073741824"},
                    BadAnswer{
                        "FailureTextPastTheLimit",
                        frameBytes(1, 3, answerLimit + 1, 0, static_cast<std::uint32_t>(-3009)),
                        "an answer of 1073741825 bytes, more than 1073741824"},
                    BadAnswer{"FailureWithCodeZero", frameBytes(1, 3, 0, 0, 0),
                              "a failure frame with the code 0"},
                    BadAnswer{"FailureWithPositiveCode", frameBytes(1, 3, 4, 0, 1001) + "text",
                              "a failure frame with the code 1001"},
                    // Codes VmQrv_Receive returns for other things: the end of the answer and
                    // the two hand-shake codes.
                    BadAnswer{"FailureWithTheEndOfAnswerCode",
                              frameBytes(1, 3, 4, 0, static_cast<std::uint32_t>(-1)) + "text",
                              "a failure frame with the code -1"},
                    BadAnswer{"FailureWithTheSendBodyCode", frameBytes(1, 3, 0, 0, 19),
                              "a failure frame with the code 19"},
                    BadAnswer{"FailureWithTheAnsweredCode", frameBytes(1, 3, 0, 0, 20),
                              "a failure frame with the code 20"}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return info.param.name; });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
