#include "transport/AnswerBuffer.h"

#include <string>

#include <gtest/gtest.h>

#include <vmqrv/Exception.h>

namespace Velmora::Net::VmQuorvane::Client {
namespace {

struct GrowthCase {
    std::size_t length;
    std::size_t capacity;
};

class AnswerBufferGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(AnswerBufferGrowthTest, CapacityDoublesFrom16384UntilTheAnswerFits) {
    AnswerBuffer buffer;
    const std::string piece(1000, 'p');
    std::size_t appended = 0;
    // Length 0 skips the loop, so that case sees the capacity of a fresh buffer. For 16385 the
    // loop appends sixteen full pieces and then 385 bytes, crossing the first boundary by one
    // byte.
    while (appended < GetParam().length) {
        const std::size_t count = std::min(piece.size(), GetParam().length - appended);
        buffer.append(piece.data(), count);
        appended += count;
    }
    EXPECT_EQ(buffer.capacity(), GetParam().capacity);
    const std::string answer = buffer.take();
    EXPECT_EQ(answer.size(), GetParam().length);
    EXPECT_GE(answer.capacity(), GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AnswerBufferGrowthTest,
                         ::testing::Values(GrowthCase{0, 16384}, GrowthCase{16384, 16384},
                                           GrowthCase{16385, 32768}, GrowthCase{32768, 32768},
                                           GrowthCase{32769, 65536}, GrowthCase{100000, 131072}),
                         [](const auto& info) {
                             return "Bytes" + std::to_string(info.param.length);
                         });

TEST(AnswerBufferTest, OneLargePieceDoublesSeveralTimesAtOnce) {
    AnswerBuffer buffer;
    const std::string piece(70000, 'q');
    // One append has to pass 16384, 32768 and 65536 before 70000 bytes fit in 131072.
    buffer.append(piece.data(), piece.size());
    EXPECT_EQ(buffer.capacity(), 131072U);
    EXPECT_EQ(buffer.take(), piece);
}

TEST(AnswerBufferTest, KeepsZeroBytes) {
    AnswerBuffer buffer;
    // The explicit length keeps both zero bytes; without it the string would end after the first
    // letter.
    const std::string piece("a\0b\0", 4);
    buffer.append(piece.data(), piece.size());
    buffer.append(piece.data(), 0);
    buffer.append(piece.data(), piece.size());
    EXPECT_EQ(buffer.take(), piece + piece);
}

TEST(AnswerBufferTest, RefusesToGrowBeyondTheLimit) {
    AnswerBuffer buffer(65536);
    const std::string piece(16384, 'r');
    // Four pieces of 16384 fill the limit of 65536 exactly, so the single byte appended next is
    // the first one over.
    for (int i = 0; i < 4; ++i) {
        buffer.append(piece.data(), piece.size());
    }
    try {
        buffer.append(piece.data(), 1);
        FAIL() << "no exception";
    } catch (const VmQRVRuntimeException& e) {
        EXPECT_EQ(e.getType(), 0);
        EXPECT_EQ(e.getMessage(),
                  "The answer is longer than 65536 bytes, the most the library accepts.");
    }
    // The refused append must leave capacity and content as they were.
    EXPECT_EQ(buffer.capacity(), 65536U);
    EXPECT_EQ(buffer.take().size(), 65536U);
}

TEST(AnswerBufferTest, DefaultLimitIsTwoToTheThirtieth) {
    EXPECT_EQ(AnswerBuffer::defaultLimit, 1073741824U);
    AnswerBuffer buffer;
    const std::string piece(1, 's');
    // With one byte held, a further defaultLimit bytes exceeds the limit by one. The piece has a
    // single byte, so the refusal must come before anything is read from it.
    buffer.append(piece.data(), 1);
    // A count that would overflow a signed 32-bit length is refused without arithmetic overflow.
    EXPECT_THROW(buffer.append(piece.data(), AnswerBuffer::defaultLimit), VmQRVRuntimeException);
    EXPECT_EQ(buffer.take(), "s");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
