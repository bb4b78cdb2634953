/*
 * Pins what parseHeaderBlock accepts and how it refuses. Its input is a run of name=value lines
 * closed by CR LF, then one empty line; its result holds either values or a fault text. The
 * accepting tests require an empty fault before they look at values. A parameterised test runs a
 * table of malformed blocks, compares the exact fault and requires that no values are left.
 */
#include "service/HeaderBlock.h"

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Service {
namespace {

// Lines "h0=0" to "h<count - 1>=<count - 1>", without the closing empty line.
std::string manyHeaders(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        lines += "h" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    }
    return lines;
}

// The name ends at the first '=', so "X=a=b" gives X the value "a=b". An empty value is stored as
// the text "null", while a name that was not sent gives a null pointer, so the two can be told
// apart.
TEST(HeaderBlockTest, ReadsLinesAndTurnsEmptyValuesIntoNull) {
    const HeaderBlock headers =
        parseHeaderBlock("Client-ID=\r\nOperation-Name=getEvents\r\nX=a=b\r\n\r\n");
    ASSERT_EQ(headers.fault, "");
    EXPECT_EQ(headers.values.size(), 3u);
    EXPECT_EQ(*headers.find("Client-ID"), "null");
    EXPECT_EQ(*headers.find("Operation-Name"), "getEvents");
    EXPECT_EQ(*headers.find("X"), "a=b");
    EXPECT_EQ(headers.find("Server-ID"), nullptr);
}

TEST(HeaderBlockTest, ReadsABlockOfManyHeaders) {
    const HeaderBlock headers = parseHeaderBlock(manyHeaders(100) + "\r\n");
    ASSERT_EQ(headers.fault, "");
    EXPECT_EQ(headers.values.size(), 100u);
    EXPECT_EQ(*headers.find("h0"), "0");
    EXPECT_EQ(*headers.find("h99"), "99");
}

TEST(HeaderBlockTest, EmptyBlockHasNoHeaders) {
    const HeaderBlock headers = parseHeaderBlock("\r\n");
    EXPECT_EQ(headers.fault, "");
    EXPECT_TRUE(headers.values.empty());
}

TEST(HeaderBlockTest, AcceptsMultiByteUtf8Values) {
    const HeaderBlock headers = parseHeaderBlock("Client-ID=K\xC3\xBC\xF0\x9F\x98\x80\r\n\r\n");
    ASSERT_EQ(headers.fault, "");
    EXPECT_EQ(*headers.find("Client-ID"), "K\xC3\xBC\xF0\x9F\x98\x80");
}

struct MalformedBlock {
    // Becomes part of the generated test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::string block;
    const char* fault;
};

void PrintTo(const MalformedBlock& block, std::ostream* out) {
    *out << block.name;
}

class HeaderBlockFaultTest : public testing::TestWithParam<MalformedBlock> {};

TEST_P(HeaderBlockFaultTest, RefusesWithSpecificFault) {
    const HeaderBlock headers = parseHeaderBlock(GetParam().block);
    EXPECT_EQ(headers.fault, GetParam().fault);
    EXPECT_TRUE(headers.values.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeaderBlockFaultTest,
    testing::Values(
        MalformedBlock{"Empty", "", "header block does not end with an empty line"},
        MalformedBlock{"NoClosingLine", "A=b\r\n", "header block does not end with an empty line"},
        MalformedBlock{"BareLineFeeds", "A=b\n\n", "header block does not end with an empty line"},
        MalformedBlock{"NoEquals", "A=b\r\nnoequals\r\n\r\n", "header line 2 has no '='"},
        MalformedBlock{"EmptyName", "=x\r\n\r\n", "header line 1 has an empty name"},
        MalformedBlock{"BlankInName", "A B=x\r\n\r\n",
                       "header line 1: a header name holds only visible ASCII characters"},
        MalformedBlock{"LineFeedInValue", "A=x\ny\r\n\r\n", "header \"A\" holds a line break"},
        MalformedBlock{"CarriageReturnInValue", "A=x\ry\r\n\r\n",
                       "header \"A\" holds a line break"},
        MalformedBlock{"InvalidUtf8", "A=ab\xFF\r\n\r\n", "header \"A\": invalid UTF-8 at byte 2"},
        MalformedBlock{"NotXml", "A=a\x01\r\n\r\n",
                       "header \"A\": character U+0001 at byte 1 cannot be carried in XML"},
        MalformedBlock{"Twice", "A=1\r\nA=2\r\n\r\n", "header \"A\" is given twice"},
        MalformedBlock{"TwiceAmongFew", manyHeaders(20) + "h7=x\r\n\r\n",
                       "header \"h7\" is given twice"},
        MalformedBlock{"TwiceAmongMany", manyHeaders(60) + "h7=x\r\n\r\n",
                       "header \"h7\" is given twice"},
        MalformedBlock{"TwiceAfterMany", manyHeaders(60) + "late=1\r\nlate=2\r\n\r\n",
                       "header \"late\" is given twice"},
        MalformedBlock{"FaultBeforeTwice", manyHeaders(60) + "bad\r\nh7=x\r\n\r\n",
                       "header line 61 has no '='"},
        MalformedBlock{"TrailingBytes", "A=1\r\n\r\nB=2\r\n",
                       "bytes follow the end of the header block"}),
    [](const testing::TestParamInfo<MalformedBlock>& info) { return info.param.name; });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
