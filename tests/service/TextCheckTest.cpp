/*
 * Checks that findTextFault returns an empty string for text that is valid UTF-8 and allowed in
 * XML, and otherwise names the fault with its byte offset.
 */
#include "service/TextCheck.h"

#include <gtest/gtest.h>

namespace Velmora::Net::VmQuorvane::Service {
namespace {

TEST(TextCheckTest, AcceptsEveryRangeXmlAllows) {
    // The multi-byte texts hold the edges of the ranges: U+0080 and U+07FF, U+0800 and U+D7FF,
    // U+E000 and U+FFFD, U+10000 and U+10FFFF.
    for (const std::string& text :
         {std::string(), std::string("plain ASCII\t\r\n"), std::string("\xC2\x80\xDF\xBF"),
          std::string("\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"),
          std::string("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")}) {
        EXPECT_EQ(findTextFault(text), "") << text;
    }
}

TEST(TextCheckTest, NamesTheFaultAndItsOffset) {
    // The offset is where the bad sequence starts, not where it breaks off. "\xC3" and "A" are
    // separate literals because A would otherwise extend the hex escape.
    const struct {
        std::string text;
        const char* fault;
    } cases[] = {
        {"ab\x80", "invalid UTF-8 at byte 2"},           // stray continuation byte
        {"\xC0\xAF", "invalid UTF-8 at byte 0"},         // overlong form of '/'
        {"\xE0\x80\xAF", "invalid UTF-8 at byte 0"},     // overlong three-byte form
        {"x\xED\xA0\x80", "invalid UTF-8 at byte 1"},    // UTF-16 surrogate
        {"\xF4\x90\x80\x80", "invalid UTF-8 at byte 0"}, // above U+10FFFF
        {"\xE2\x82", "invalid UTF-8 at byte 0"},         // cut short
        {"\xC3"
         "A",
         "invalid UTF-8 at byte 0"}, // continuation missing
        {std::string("a\0b", 3), "character U+0000 at byte 1 cannot be carried in XML"},
        {"\x1F", "character U+001F at byte 0 cannot be carried in XML"},
        {"ok\xEF\xBF\xBE", "character U+FFFE at byte 2 cannot be carried in XML"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findTextFault(c.text), c.fault);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Service
