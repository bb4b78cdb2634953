/*
 * Pins the 16 bytes of a frame header in both directions: encode is compared with literal bytes,
 * and decode must give the fields back. Decode returns an empty string on success and otherwise
 * the reason for refusing. Because the expected bytes are spelled out, a change that alters encode
 * and decode alike still fails here.
 */
#include "wire/WireFormat.h"

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Wire {
namespace {

TEST(WireFormatTest, HeaderLayoutIsBigEndianAfterMagicVersionType) {
    const EncodedHeader bytes =
        encode(FrameHeader{FrameType::failure, 0x01020304u, 0, static_cast<std::uint32_t>(-3017)});
    // Bytes 0 to 3 are the magic, version and type, followed by three 32-bit numbers: two lengths
    // and the value. The value is unsigned, so -3017 travels as 0xFFFFF437 and the reader casts it
    // back to a signed number.
    const EncodedHeader expected = {'V', 'Q', 1, 3, 1, 2, 3, 4, 0, 0, 0, 0, 0xFF, 0xFF, 0xF4, 0x37};
    EXPECT_EQ(bytes, expected);
    FrameHeader header;
    ASSERT_EQ(decode(bytes, header), "");
    EXPECT_EQ(header.type, FrameType::failure);
    EXPECT_EQ(header.headLength, 0x01020304u);
    EXPECT_EQ(static_cast<std::int32_t>(header.value), -3017);
}

TEST(WireFormatTest, RequestCarriesTwoLengths) {
    FrameHeader header;
    ASSERT_EQ(decode(encode(FrameHeader{FrameType::request, 7, 0xFFFFFFFFu, 0}), header), "");
    // The sum is 4294967302, which needs more than 32 bits; added in 32 bits it would wrap around
    // to 6.
    EXPECT_EQ(header.payloadSize(), 7u + 0xFFFFFFFFull);
}

// A request and its repeat carry the request's ID in the value, where a service that knows no ID
// finds a number it never read.
TEST(WireFormatTest, RequestAndItsRepeatCarryTheRequestId) {
    const EncodedHeader expected = {'V', 'Q', 1, 7, 0, 0, 0, 3, 0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(encode(FrameHeader{FrameType::repeat, 3, 2, 0x12345678u}), expected);
    FrameHeader header;
    ASSERT_EQ(decode(expected, header), "");
    EXPECT_EQ(header.type, FrameType::repeat);
    // Only the two lengths count towards the payload, 3 + 2; the ID in the value does not.
    EXPECT_EQ(header.payloadSize(), 5u);
    EXPECT_EQ(header.value, 0x12345678u);
    ASSERT_EQ(decode(encode(FrameHeader{FrameType::request, 3, 2, 0x12345678u}), header), "");
    EXPECT_EQ(header.value, 0x12345678u);
}

TEST(WireFormatTest, ClosingFrameIsTypeFiveWithNothingElse) {
    const EncodedHeader expected = {'V', 'Q', 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encode(FrameHeader{FrameType::closing, 0, 0, 0}), expected);
    FrameHeader header;
    ASSERT_EQ(decode(expected, header), "");
    EXPECT_EQ(header.type, FrameType::closing);
}

// Short initializer lists leave the remaining bytes zero, so each case spells out only what
// matters. For type 6 a non-zero second length is reported as a payload fault before the token is
// judged. Its first length must then be 1 to 4096: 0x1001 is 4097, one too many. A length of 4 is
// still refused when the value is 2.
TEST(WireFormatTest, RefusesForeignHeaders) {
    const struct {
        EncodedHeader bytes;
        const char* fault;
    } cases[] = {
        {{'G', 'E', 'T', ' ', '/'}, "not a frame of this wire format (bad magic)"},
        {{'V', 'Q', 2, 1}, "unsupported wire format version 2 (this side speaks version 1)"},
        {{'V', 'Q', 1, 0}, "unknown frame type 0"},
        {{'V', 'Q', 1, 8}, "unknown frame type 8"},
        {{'V', 'Q', 1, 6, 0, 0, 0, 4, 0, 0, 0, 1}, "frame type 6 with a payload it cannot carry"},
        {{'V', 'Q', 1, 6, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2},
         "a credential frame that carries no token of 1 to 4096 bytes"},
        {{'V', 'Q', 1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "a credential frame that carries no token of 1 to 4096 bytes"},
        {{'V', 'Q', 1, 6, 0, 0, 0x10, 1, 0, 0, 0, 0, 0, 0, 0, 1},
         "a credential frame that carries no token of 1 to 4096 bytes"},
        {{'V', 'Q', 1, 2, 0, 0, 0, 1, 0, 0, 0, 1}, "frame type 2 with a payload it cannot carry"},
        {{'V', 'Q', 1, 4, 0, 0, 0, 1}, "frame type 4 with a payload it cannot carry"},
        {{'V', 'Q', 1, 5, 0, 0, 0, 0, 0, 0, 0, 1}, "frame type 5 with a payload it cannot carry"},
    };
    for (const auto& c : cases) {
        FrameHeader header;
        EXPECT_EQ(decode(c.bytes, header), c.fault);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Wire
