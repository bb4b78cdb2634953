#include "transport/VmQRVRequest.h"

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vmqrv/Exception.h>

#include "tests/support/ChannelDouble.h"
#include "tests/support/ThrownClass.h"
#include "transport/TextBody.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using Testing::ChannelDouble;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Calls = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The double reports calls under these names, and the expected call lists below are built from
// them. A changed name would therefore fail the sequence checks throughout the file.
const std::string sendText = "VmQrv_SendNoAck";
const std::string sendEof = "VmQrv_SendEOF";
const std::string receive = "VmQrv_Receive";
const std::string complete = "VmQrv_Complete";
const std::string lastError = "VmQrv_GetLastError";

// Bytes that differ from their neighbours, so that a lost or reordered chunk shows.
std::string pattern(std::size_t size) {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i) {
        // The letters repeat every 23 bytes, and 4098 is not a multiple of 23 (it leaves 4), so
        // successive body chunks start with different letters: 'a', then 'e', then 'i'. No zero
        // byte is ever produced, which matters because a body containing one is refused.
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

class RequestTest : public ::testing::Test {
protected:
    // The double is a single instance shared by all tests, so leftover scripts and recorded calls
    // of an earlier test would otherwise spoil the sequence checks of the next.
    void SetUp() override { channel_.reset(); }

    // Executes a request with @p headers and @p body against the scripted channel.
    std::string execute(const Headers& headers, const std::string& body) {
        std::istringstream stream(body);
        return execute(headers, stream);
    }

    // Taking the stream from the caller lets a test look at its read position after the request
    // has run.
    std::string execute(const Headers& headers, std::istream& stream) {
        VmQRVRequest request;
        for (const auto& [name, value] : headers) {
            request.addHeader(name.c_str(), value.c_str());
        }
        request.setRequestStream(&stream);
        return request.execute();
    }

    // The same with @p body as a TextBody, the body the connection hands over.
    std::string executeText(const Headers& headers, const std::string& body) {
        VmQRVRequest request;
        for (const auto& [name, value] : headers) {
            request.addHeader(name.c_str(), value.c_str());
        }
        // The request is given only the address, so the TextBody has to stay alive until execute
        // returns.
        TextBody text(body);
        request.setRequestBody(&text);
        return request.execute();
    }

    // Executes with @p body from a stream or, with @p asText, as a TextBody.
    std::string execute(const Headers& headers, const std::string& body, bool asText) {
        return asText ? executeText(headers, body) : execute(headers, body);
    }

    ChannelDouble& channel_ = ChannelDouble::instance();
    const Headers statusHeaders_{{"Service-Name", "VmQRVRequest"},
                                 {"Operation-Name", "getStatus"},
                                 {"Log-Correlation-ID", "VmQRVConnection.getStatus"}};
};

struct HeaderBlockCase {
    const char* description;
    Headers headers;
    std::string block;
};

// RequestTest is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class HeaderBlockTest : public RequestTest,
                        public ::testing::WithParamInterface<HeaderBlockCase> {};

TEST_P(HeaderBlockTest, HeaderBlockIsTheFirstText) {
    // The exchange is scripted to succeed as a whole, since the header block is checked only after
    // execute has returned its answer.
    channel_.scriptExchange("answer");
    EXPECT_EQ(execute(GetParam().headers, "body"), "answer");
    ASSERT_FALSE(channel_.sentTexts().empty());
    EXPECT_EQ(channel_.sentTexts().front(), GetParam().block);
}

// Headers leave sorted by name, whatever order they were added in, one "name=value" per line, and
// an empty line closes the block; with no headers only that "\r\n" remains. A value of exactly
// "null" is sent as empty, while "NULL", "Null" and "nullx" pass unchanged. A repeated name keeps
// its first value. Sorting compares unsigned bytes, so "B" comes before "a" and the non-ASCII name
// comes last. Nothing is quoted or escaped, not even "=" inside a value.
INSTANTIATE_TEST_SUITE_P(
    Blocks, HeaderBlockTest,
    ::testing::Values(
        HeaderBlockCase{"none", {}, "\r\n"},
        HeaderBlockCase{"status",
                        {{"Service-Name", "VmQRVRequest"},
                         {"Operation-Name", "getStatus"},
                         {"Log-Correlation-ID", "VmQRVConnection.getStatus"}},
                        "Log-Correlation-ID=VmQRVConnection.getStatus\r\n"
                        "Operation-Name=getStatus\r\nService-Name=VmQRVRequest\r\n\r\n"},
        HeaderBlockCase{"all six in the connection's order",
                        {{"Service-Name", "VmQRVRequest"},
                         {"Operation-Name", "registerClient"},
                         {"Log-Correlation-ID", "VmQRVConnection.registerClient"},
                         {"Locale", "de_DE"},
                         {"Server-ID", "s1"},
                         {"Client-ID", "c1"}},
                        "Client-ID=c1\r\nLocale=de_DE\r\n"
                        "Log-Correlation-ID=VmQRVConnection.registerClient\r\n"
                        "Operation-Name=registerClient\r\nServer-ID=s1\r\n"
                        "Service-Name=VmQRVRequest\r\n\r\n"},
        HeaderBlockCase{"null values",
                        {{"A", "null"}, {"B", "NULL"}, {"C", "Null"}, {"D", "nullx"}, {"E", ""}},
                        "A=\r\nB=NULL\r\nC=Null\r\nD=nullx\r\nE=\r\n\r\n"},
        HeaderBlockCase{"first value stays", {{"K", "first"}, {"K", "second"}}, "K=first\r\n\r\n"},
        HeaderBlockCase{"byte order",
                        {{"b", "1"}, {"ab", "2"}, {"B", "3"}, {"a", "4"}, {"\xC3\xA4", "5"}},
                        "B=3\r\na=4\r\nab=2\r\nb=1\r\n\xC3\xA4=5\r\n\r\n"},
        HeaderBlockCase{"no quoting", {{"Q", "a=b \"c\"\t<d>"}}, "Q=a=b \"c\"\t<d>\r\n\r\n"}),
    [](const auto& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            // GoogleTest accepts only letters, digits and underscores in these names, so "null
            // values" becomes "null_values". The cast is needed because isalnum is undefined for
            // negative char values. Two descriptions that differ only in punctuation would
            // collide.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

struct ChunkCase {
    std::size_t bodySize;
    std::vector<std::size_t> chunks;
};

// Each case once with the body from a stream and once as a TextBody.
class BodyChunkTest : public RequestTest,
                      public ::testing::WithParamInterface<std::tuple<ChunkCase, bool>> {};

TEST_P(BodyChunkTest, BodyGoesOutInChunksOfAtMost4098Bytes) {
    const auto& [chunkCase, asText] = GetParam();
    const std::string body = pattern(chunkCase.bodySize);
    channel_.scriptExchange("ok");
    EXPECT_EQ(execute(statusHeaders_, body, asText), "ok");

    // The first three calls send the header block and receive the request for the body. The three
    // receives after the body are the hand-shake that ends the transfer, the answer piece and the
    // end of the answer. An empty body adds no send, yet its end-of-file call still happens.
    Calls expected{sendText, sendEof, receive};
    expected.insert(expected.end(), chunkCase.chunks.size(), sendText);
    expected.insert(expected.end(), {sendEof, receive, receive, receive, complete});
    EXPECT_EQ(channel_.functions(), expected);

    const std::vector<std::string> sent = channel_.sentTexts();
    std::string joined;
    std::vector<std::size_t> sizes;
    // Index 0 is the header block, so the body chunks start at 1. Sizes and joined text are both
    // compared: the sizes show where the cuts fall, the text that nothing was lost or moved.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        sizes.push_back(sent[i].size());
        joined += sent[i];
    }
    EXPECT_EQ(sizes, chunkCase.chunks);
    EXPECT_EQ(joined, body);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BodyChunkTest,
    ::testing::Combine(::testing::Values(ChunkCase{0, {}}, ChunkCase{1, {1}}, ChunkCase{18, {18}},
                                         ChunkCase{4097, {4097}}, ChunkCase{4098, {4098}},
                                         ChunkCase{4099, {4098, 1}}, ChunkCase{8196, {4098, 4098}},
                                         ChunkCase{8197, {4098, 4098, 1}},
                                         ChunkCase{12295, {4098, 4098, 4098, 1}}),
                       ::testing::Bool()),
    [](const auto& info) {
        return "Bytes" + std::to_string(std::get<0>(info.param).bodySize) +
               (std::get<1>(info.param) ? "AsText" : "FromAStream");
    });

TEST_F(RequestTest, HandShake20FirstNeverReadsTheBody) {
    channel_.scriptReceive(20);
    channel_.scriptAnswer("done");
    std::istringstream body("unread body");
    EXPECT_EQ(execute(statusHeaders_, body), "done");
    // A position of 0 shows that the stream was not touched, which is more than the call list
    // alone could prove.
    EXPECT_EQ(body.tellg(), 0);
    EXPECT_EQ(channel_.functions(),
              (Calls{sendText, sendEof, receive, receive, receive, complete}));
}

// In the hand-shake phase 0 acts like 20: the body is not sent and the following receives are
// taken as the answer.
TEST_F(RequestTest, HandShake0LeavesTheHandShakeAndReadsTheAnswer) {
    channel_.scriptReceive(0);
    channel_.scriptAnswer("done");
    EXPECT_EQ(execute(statusHeaders_, "body"), "done");
    EXPECT_EQ(channel_.functions(),
              (Calls{sendText, sendEof, receive, receive, receive, complete}));
}

// The first 19 uses up all of "abc". The second finds nothing left, so it leads to a bare
// end-of-file call and another hand-shake, not to a resend or an error.
TEST_F(RequestTest, SecondHandShake19AtEndOfStreamSendsOnlyEof) {
    channel_.scriptReceive(19);
    channel_.scriptReceive(19);
    channel_.scriptReceive(20);
    channel_.scriptAnswer("again");
    EXPECT_EQ(execute(statusHeaders_, "abc"), "again");
    EXPECT_EQ(channel_.functions(), (Calls{sendText, sendEof, receive, sendText, sendEof, receive,
                                           sendEof, receive, receive, receive, complete}));
    EXPECT_THAT(channel_.sentTexts(), ElementsAre(::testing::_, "abc"));
}

class SourceTest : public RequestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SourceTest, SendResultZeroStopsTheTransferAndA19ContinuesFromTheBodyPosition) {
    const std::string body = pattern(5000);
    channel_.scriptReceive(19);
    // The 1 answers the header block and the 0 the first body chunk. That chunk still counts as
    // sent: after the second 19 the transfer goes on at byte 4098 and sends the remaining 902
    // bytes. The run with a TextBody has to keep its position in the same way as a stream.
    channel_.scriptSend(1);
    channel_.scriptSend(0);
    channel_.scriptReceive(19);
    channel_.scriptReceive(20);
    channel_.scriptAnswer("rest");
    EXPECT_EQ(execute(statusHeaders_, body, GetParam()), "rest");
    EXPECT_EQ(channel_.functions(),
              (Calls{sendText, sendEof, receive, sendText, sendEof, receive, sendText, sendEof,
                     receive, receive, receive, complete}));
    EXPECT_THAT(channel_.sentTexts(),
                ElementsAre(::testing::_, body.substr(0, 4098), body.substr(4098)));
}

INSTANTIATE_TEST_SUITE_P(StreamAndText, SourceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AsText" : "FromAStream"; });

// Only the end-of-file call that follows the body has its result checked; here a failure code
// after the header block neither ends the exchange nor leads to a query for the last error.
TEST_F(RequestTest, EofResultAfterTheHeaderBlockIsNotExamined) {
    channel_.scriptSendEOF(-3001);
    channel_.scriptExchange("fine");
    EXPECT_EQ(execute(statusHeaders_, "b"), "fine");
    EXPECT_EQ(channel_.count(lastError), 0);
}

class AnswerTest : public RequestTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(AnswerTest, AnswerPiecesAreJoined) {
    const std::string answer = pattern(GetParam());
    channel_.scriptExchange(answer);
    EXPECT_EQ(execute(statusHeaders_, "b"), answer);
    EXPECT_EQ(channel_.functions().back(), complete);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnswerTest,
                         ::testing::Values(0, 1, 16383, 16384, 16385, 32768, 32769, 100000),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(RequestTest, AnswerKeepsZeroBytesAndSkipsEmptyPieces) {
    channel_.scriptReceive(20);
    channel_.scriptReceive(3, std::string("a\0b", 3));
    // While the answer is read, 0 means an empty piece and reading goes on; only the -1 below ends
    // it. The strings are built with explicit lengths because a plain literal would stop at its
    // zero byte.
    channel_.scriptReceive(0);
    channel_.scriptReceive(2, std::string("\0c", 2));
    channel_.scriptReceive(-1);
    EXPECT_EQ(execute(statusHeaders_, "b"), std::string("a\0b\0c", 5));
}

// A piece of 16384 bytes is the largest accepted, and the "!" after it shows that the next piece
// is appended and does not overwrite the first. One byte more is refused in
// ReceiveResultBeyondTheBufferIsAProtocolFailure.
TEST_F(RequestTest, ReceiveBufferHoldsAFull16384BytePiece) {
    channel_.scriptReceive(20);
    channel_.scriptReceive(16384, std::string(16384, 'z'));
    channel_.scriptReceive(1, "!");
    channel_.scriptReceive(-1);
    EXPECT_EQ(execute(statusHeaders_, "b"), std::string(16384, 'z') + "!");
}

// Each case scripts its own failure and lists the calls up to it. The lists end with the query for
// the last error and contain no completing call.
struct FailureCase {
    const char* description;
    std::function<void(ChannelDouble&)> script;
    ThrownClass expected;
    Calls calls;
};

class ChannelFailureTest : public RequestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChannelFailureTest, FailureCodeEndsTheExchangeWithTheMappedClass) {
    GetParam().script(channel_);
    channel_.scriptLastError(std::string("the channel's own words"), 0);
    // 5000 bytes make two chunks, so a case can let the first one through and fail on the second.
    const Thrown thrown = catchThrown([&] { execute(statusHeaders_, pattern(5000)); });
    EXPECT_EQ(thrown.kind, GetParam().expected);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "the channel's own words");
    EXPECT_EQ(channel_.functions(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, ChannelFailureTest,
    ::testing::Values(
        FailureCase{"header block send", [](ChannelDouble& c) { c.scriptSend(-2997); },
                    ThrownClass::connection, Calls{sendText, lastError}},
        FailureCase{"first hand-shake", [](ChannelDouble& c) { c.scriptReceive(-3009); },
                    ThrownClass::runtime, Calls{sendText, sendEof, receive, lastError}},
        FailureCase{"hand-shake minus one", [](ChannelDouble& c) { c.scriptReceive(-1); },
                    ThrownClass::unrecognised, Calls{sendText, sendEof, receive, lastError}},
        FailureCase{"body chunk send",
                    [](ChannelDouble& c) {
                        // Sends are counted from the header block: the first 1 is for the block,
                        // the second for chunk one, and -3017 meets chunk two. No end-of-file call
                        // follows the failed chunk.
                        c.scriptReceive(19);
                        c.scriptSend(1);
                        c.scriptSend(1);
                        c.scriptSend(-3017);
                    },
                    ThrownClass::protocol,
                    Calls{sendText, sendEof, receive, sendText, sendText, lastError}},
        FailureCase{"body end of file",
                    [](ChannelDouble& c) {
                        c.scriptReceive(19);
                        // The 0 is used up by the end-of-file call after the header block, so that
                        // -3010 reaches the one after the body.
                        c.scriptSendEOF(0);
                        c.scriptSendEOF(-3010);
                    },
                    ThrownClass::runtime,
                    Calls{sendText, sendEof, receive, sendText, sendText, sendEof, lastError}},
        FailureCase{
            "hand-shake after the body",
            [](ChannelDouble& c) {
                c.scriptReceive(19);
                c.scriptReceive(-751);
            },
            ThrownClass::protocol,
            Calls{sendText, sendEof, receive, sendText, sendText, sendEof, receive, lastError}},
        FailureCase{"answer piece",
                    [](ChannelDouble& c) {
                        // The piece "hello" has already arrived when -2 comes, yet the caller gets
                        // the exception and no partial answer. Unlike -1, -2 does not count as the
                        // end here.
                        c.scriptReceive(20);
                        c.scriptReceive(5, "hello");
                        c.scriptReceive(-2);
                    },
                    ThrownClass::unrecognised,
                    Calls{sendText, sendEof, receive, receive, receive, lastError}}),
    [](const auto& info) {
        std::string name = info.param.description;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// Neither a stream nor a TextBody is set, and the check comes before the header block is sent, so
// the channel sees no call at all.
TEST_F(RequestTest, MissingStreamIsRefusedBeforeAnythingIsSent) {
    VmQRVRequest request;
    request.addHeader("Service-Name", "VmQRVRequest");
    const Thrown thrown = catchThrown([&] { request.execute(); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "Failed to read the request stream.");
    EXPECT_TRUE(channel_.calls().empty());
}

class UnexpectedHandShakeTest : public RequestTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnexpectedHandShakeTest, UnknownPositiveCodeIsAProtocolFailure) {
    channel_.scriptReceive(GetParam());
    const Thrown thrown = catchThrown([&] { execute(statusHeaders_, "b"); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    // The leading space and the closing full stop make the match exact: the code 1 can't be
    // satisfied by a message that mentions 21.
    EXPECT_THAT(thrown.message, HasSubstr(" " + std::to_string(GetParam()) + "."));
    EXPECT_EQ(channel_.functions(), (Calls{sendText, sendEof, receive}));
}

INSTANTIATE_TEST_SUITE_P(Codes, UnexpectedHandShakeTest, ::testing::Values(1, 18, 21, 16385),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

TEST_F(RequestTest, UnknownPositiveCodeAfterABodyTransferIsAProtocolFailure) {
    channel_.scriptReceive(19);
    channel_.scriptReceive(7);
    const Thrown thrown = catchThrown([&] { execute(statusHeaders_, "b"); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_THAT(thrown.message, HasSubstr("hand-shake code 7."));
    EXPECT_EQ(channel_.functions(),
              (Calls{sendText, sendEof, receive, sendText, sendEof, receive}));
}

// 16385 is one more than the receive buffer holds. The result is refused before it is used as a
// length, and neither the last error nor the completing call follows.
TEST_F(RequestTest, ReceiveResultBeyondTheBufferIsAProtocolFailure) {
    channel_.scriptReceive(20);
    channel_.scriptReceive(16385);
    const Thrown thrown = catchThrown([&] { execute(statusHeaders_, "b"); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_THAT(thrown.message, HasSubstr("16385"));
    EXPECT_EQ(channel_.functions(), (Calls{sendText, sendEof, receive, receive}));
}

struct LineBreakCase {
    const char* where;
    std::string name;
    std::string value;
};

class HeaderLineBreakTest : public RequestTest,
                            public ::testing::WithParamInterface<LineBreakCase> {};

TEST_P(HeaderLineBreakTest, HeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
    Headers headers = statusHeaders_;
    headers.emplace_back(GetParam().name, GetParam().value);
    const Thrown thrown = catchThrown([&] { execute(headers, "b"); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    // None of the status headers contains "Client", so the message can't match by naming one of
    // those.
    EXPECT_THAT(thrown.message, HasSubstr("Client"));
    EXPECT_TRUE(channel_.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderLineBreakTest,
    ::testing::Values(LineBreakCase{"ValueWithAHeaderAfterIt", "Client-ID", "x\r\nServer-ID=y"},
                      LineBreakCase{"ValueWithALineFeed", "Client-ID", "x\ny"},
                      LineBreakCase{"ValueEndingInACarriageReturn", "Client-ID", "x\r"},
                      LineBreakCase{"NameWithALineFeed", "Client\n-ID", "x"},
                      LineBreakCase{"NameEndingInACarriageReturn", "Client-ID\r", "x"}),
    [](const auto& info) { return std::string(info.param.where); });

TEST_F(RequestTest, BodyWithAZeroByteIsRefusedInsteadOfTruncated) {
    channel_.scriptReceive(19);
    const Thrown thrown = catchThrown([&] { execute(statusHeaders_, std::string("ab\0cd", 5)); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_THAT(thrown.message, HasSubstr("zero byte"));
    EXPECT_EQ(channel_.functions(), (Calls{sendText, sendEof, receive}));
}

// A stream is checked chunk by chunk: byte 4500 lies in the second chunk, so the first 4098 bytes
// have already gone out when the request fails. No end-of-file call follows them.
TEST_F(RequestTest, ZeroByteInALaterChunkStopsBeforeThatChunk) {
    std::string body = pattern(5000);
    body[4500] = '\0';
    channel_.scriptReceive(19);
    const Thrown thrown = catchThrown([&] { execute(statusHeaders_, body); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_EQ(channel_.functions(), (Calls{sendText, sendEof, receive, sendText}));
    EXPECT_EQ(channel_.sentTexts().back(), body.substr(0, 4098));
}

// A TextBody knows the offset of its first zero byte beforehand, or npos if there is none. The
// request can therefore refuse the body before its first chunk, although byte 4500 belongs to the
// second; a stream with the same content would have sent one chunk.
TEST_F(RequestTest, TextBodyNamesTheFirstZeroByteAndSendsNothingOfIt) {
    std::string body = pattern(9000);
    body[4500] = '\0';
    body[8000] = '\0';
    TextBody text(body);
    EXPECT_EQ(text.zeroOffset(), 4500U);
    EXPECT_EQ(TextBody(pattern(9000)).zeroOffset(), std::string::npos);

    channel_.scriptReceive(19);
    const Thrown thrown = catchThrown([&] { executeText(statusHeaders_, body); });
    EXPECT_EQ(thrown.kind, ThrownClass::protocol);
    EXPECT_THAT(thrown.message, HasSubstr("zero byte"));
    EXPECT_EQ(channel_.functions(), (Calls{sendText, sendEof, receive}));
}

// Headers are converted before the first send, so invalid bytes leave the channel untouched. The
// caller sees a runtime exception with a fixed message, not the text of the conversion error.
TEST_F(RequestTest, HeaderThatIsNotValidNativeTextIsARuntimeFailure) {
    Headers headers = statusHeaders_;
    headers.emplace_back("Client-ID", "\xFF\xFE");
    const Thrown thrown = catchThrown([&] { execute(headers, "b"); });
    EXPECT_EQ(thrown.kind, ThrownClass::runtime);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "Exception occurred while converting to UTF-8 bytes.");
    EXPECT_TRUE(channel_.calls().empty());
}

TEST_F(RequestTest, LongHeaderBlockWithACharacterAcrossTheConversionStepArrivesWhole) {
    // "Client-ID=" is 10 units; the filler puts the first unit of U+1D11E at unit 20479, the
    // last of the first 20480-unit conversion step.
    const std::string value = std::string(20469, 'v') + "\xF0\x9D\x84\x9E" + "tail";
    channel_.scriptExchange("ok");
    // Client-ID has to be the only header: one that sorts before it would shift the character away
    // from the end of the conversion step.
    EXPECT_EQ(execute({{"Client-ID", value}}, "b"), "ok");
    EXPECT_EQ(channel_.sentTexts().front(), "Client-ID=" + value + "\r\n\r\n");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
