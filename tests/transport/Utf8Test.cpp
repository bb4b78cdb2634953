#include "transport/Utf8.h"

#include <cstddef>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/Utf8ConversionException.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// The native code page of the test machine is UTF-8, so a successful conversion is the identity.
std::string convert(const std::string& text) {
    return toUtf8(text.data(), static_cast<int>(text.size()));
}

const std::string gClef = "\xF0\x9D\x84\x9E"; // U+1D11E: a surrogate pair in UTF-16

// The UTF-16 units that one step of the conversion takes (documented in transport/Utf8.h): the
// cases around it and its multiples reach the joints between steps.
constexpr std::size_t stepUnits = 20480;

struct IdentityCase {
    const char* name;
    std::string text;
};

class ToUtf8IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ToUtf8IdentityTest, ValidTextComesOutUnchanged) {
    EXPECT_EQ(convert(GetParam().text), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ToUtf8IdentityTest,
    ::testing::Values(IdentityCase{"Empty", std::string()}, IdentityCase{"OneLetter", "a"},
                      IdentityCase{"HeaderBlock", "Client-ID=c1\r\n\r\n"},
                      IdentityCase{"TwoByteCharacter", "h\xC3\xA9llo"},
                      IdentityCase{"ThreeByteCharacter", "\xE6\x97\xA5"},
                      IdentityCase{"SurrogatePair", gClef},
                      IdentityCase{"OneUnitUnderAStep", std::string(stepUnits - 1, 'x')},
                      IdentityCase{"OneStep", std::string(stepUnits, 'x')},
                      IdentityCase{"OneUnitOverAStep", std::string(stepUnits + 1, 'y')},
                      // Plain ASCII is copied past the converters; every byte of it must pass,
                      // and one byte beyond it anywhere sends the text through them.
                      IdentityCase{"EveryAsciiByte",
                                   [] {
                                       std::string text;
                                       for (int byte = 1; byte < 128; ++byte) {
                                           text += static_cast<char>(byte);
                                       }
                                       return text;
                                   }()},
                      IdentityCase{"AsciiThenTwoBytes", std::string(199, 'h') + "\xC3\xA9"},
                      IdentityCase{"TwoBytesThenAscii", "\xC3\xA9" + std::string(199, 'h')},
                      // Short texts convert in buffers on the stack, longer ones on the heap.
                      IdentityCase{"StackBufferLessOne", std::string(509, 's') + "\xC3\xA9"},
                      IdentityCase{"StackBufferFull", std::string(510, 's') + "\xC3\xA9"},
                      IdentityCase{"HeapBuffer", std::string(511, 's') + "\xC3\xA9"},
                      // Three-byte characters: the output of one step needs several inner steps.
                      IdentityCase{"ManyThreeByteCharacters",
                                   [] {
                                       std::string text;
                                       for (int i = 0; i < 25000; ++i) {
                                           text += "\xE2\x82\xAC";
                                       }
                                       return text;
                                   }()}),
    [](const auto& info) { return std::string(info.param.name); });

// A character outside the Basic Multilingual Plane whose two UTF-16 units straddle the end of a
// conversion step must arrive whole.
class ToUtf8StepBoundaryTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ToUtf8StepBoundaryTest, SurrogatePairAcrossStepsArrivesWhole) {
    const std::string text = std::string(GetParam(), 'a') + gClef + std::string(300, 'b') + gClef;
    EXPECT_EQ(convert(text), text);
}

INSTANTIATE_TEST_SUITE_P(UnitPositions, ToUtf8StepBoundaryTest,
                         ::testing::Values(stepUnits - 2, stepUnits - 1, stepUnits,
                                           2 * stepUnits - 1),
                         [](const auto& info) { return "After" + std::to_string(info.param); });

struct InvalidCase {
    const char* name;
    std::string text;
    std::string errorName;
};

class ToUtf8InvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ToUtf8InvalidTest, InvalidNativeBytesStopTheConversion) {
    try {
        convert(GetParam().text);
        FAIL() << "no exception";
    } catch (const Utf8ConversionException& e) {
        EXPECT_EQ(e.getType(), 0);
        EXPECT_THAT(e.getMessage(), StartsWith("An error occured converting UTF-8 (UTF-8, "));
        EXPECT_THAT(e.getMessage(), EndsWith(") to Unicode.\n" + GetParam().errorName + "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ToUtf8InvalidTest,
    ::testing::Values(InvalidCase{"NeverAByte", "\xFF", "U_ILLEGAL_CHAR_FOUND"},
                      InvalidCase{"LeadWithoutItsTail", "ab\xC3(", "U_ILLEGAL_CHAR_FOUND"},
                      InvalidCase{"EncodedSurrogate", "encoded surrogate \xED\xA0\x80",
                                  "U_ILLEGAL_CHAR_FOUND"},
                      InvalidCase{"CutAtTheEnd", "cut at the end \xC3", "U_TRUNCATED_CHAR_FOUND"},
                      InvalidCase{"LoneTailAfterManySteps", std::string(30000, 'a') + "\x80",
                                  "U_ILLEGAL_CHAR_FOUND"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToUtf8Test, FailedConversionLeavesNoStateForTheNext) {
    EXPECT_THROW(convert("abc\xC3"), Utf8ConversionException);
    // Had the cut-off lead byte survived, it would join this trail byte into a valid character.
    EXPECT_THROW(convert("\xA9x"), Utf8ConversionException);
    EXPECT_EQ(convert("\xC3\xA9x"), "\xC3\xA9x");
}

TEST(ToUtf8Test, OutputOfAStepEndsAtAZeroByte) {
    EXPECT_EQ(convert(std::string("ab\0cd", 5)), "ab");
}

class CheckConversionErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode code = U_ZERO_ERROR;
        converter_.adoptInstead(ucnv_open("UTF-8", &code));
        ASSERT_TRUE(U_SUCCESS(code));
    }

    std::string messageFor(UErrorCode code, ConversionDirection direction) {
        try {
            checkConversionError(converter_.getAlias(), code, direction);
        } catch (const Utf8ConversionException& e) {
            return e.getMessage();
        }
        return "no exception";
    }

    icu::LocalUConverterPointer converter_;
};

TEST_F(CheckConversionErrorTest, SuccessAndWarningsPass) {
    for (const UErrorCode code : {U_ZERO_ERROR, U_USING_DEFAULT_WARNING,
                                  U_STRING_NOT_TERMINATED_WARNING, U_ERROR_WARNING_START}) {
        EXPECT_NO_THROW(
            checkConversionError(converter_.getAlias(), code, ConversionDirection::toUnicode))
            << u_errorName(code);
    }
}

TEST_F(CheckConversionErrorTest, ErrorNamesConverterAliasesDirectionAndCode) {
    const std::string toUnicode = messageFor(U_INVALID_CHAR_FOUND, ConversionDirection::toUnicode);
    EXPECT_THAT(toUnicode, StartsWith("An error occured converting UTF-8 (UTF-8, ibm-1208, "));
    EXPECT_THAT(toUnicode, EndsWith(") to Unicode.\nU_INVALID_CHAR_FOUND\n"));

    const std::string fromUnicode =
        messageFor(U_BUFFER_OVERFLOW_ERROR, ConversionDirection::fromUnicode);
    EXPECT_THAT(fromUnicode, StartsWith("An error occured converting Unicode to UTF-8 (UTF-8, "));
    EXPECT_THAT(fromUnicode, EndsWith(").\nU_BUFFER_OVERFLOW_ERROR\n"));
    const auto aliases = [](const std::string& message) {
        const std::size_t open = message.find('(');
        return message.substr(open, message.find(')') - open + 1);
    };
    EXPECT_EQ(aliases(fromUnicode), aliases(toUnicode));
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
