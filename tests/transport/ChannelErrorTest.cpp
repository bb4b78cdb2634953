#include "transport/ChannelError.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <vmqrv/Exception.h>

#include "tests/support/ChannelDouble.h"
#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using Testing::ChannelDouble;

struct CodeCase {
    int code;
    ThrownClass expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CodeCase; a failing case then prints its code and expected class.
void PrintTo(const CodeCase& c, std::ostream* out) {
    *out << "code " << c.code << " -> " << c.expected;
}

class ThrowChannelErrorTest : public ::testing::TestWithParam<CodeCase> {
protected:
    void SetUp() override { ChannelDouble::instance().reset(); }
};

TEST_P(ThrowChannelErrorTest, MapsCodeToClassWithLastErrorTextAndTypeZero) {
    ChannelDouble& channel = ChannelDouble::instance();
    // Putting the code into the text makes it differ per case, so a message left from another case
    // cannot match.
    channel.scriptLastError("channel text for " + std::to_string(GetParam().code), 0);
    const Thrown thrown = catchThrown([] { throwChannelError(GetParam().code); });
    EXPECT_EQ(thrown.kind, GetParam().expected);
    EXPECT_EQ(thrown.type, 0);
    EXPECT_EQ(thrown.message, "channel text for " + std::to_string(GetParam().code));
    // Comparing the full list also proves that the last error is fetched exactly once and no other
    // channel function is called.
    EXPECT_EQ(channel.functions(), std::vector<std::string>{"VmQrv_GetLastError"});
}

INSTANTIATE_TEST_SUITE_P(
    CodeTable, ThrowChannelErrorTest,
    ::testing::Values(
        CodeCase{1001, ThrownClass::connection}, CodeCase{1002, ThrownClass::protocol},
        CodeCase{1003, ThrownClass::runtime}, CodeCase{-751, ThrownClass::protocol},
        CodeCase{-2996, ThrownClass::connection}, CodeCase{-2997, ThrownClass::connection},
        CodeCase{-2998, ThrownClass::connection}, CodeCase{-2999, ThrownClass::connection},
        CodeCase{-3001, ThrownClass::connection}, CodeCase{-3009, ThrownClass::runtime},
        CodeCase{-3010, ThrownClass::runtime}, CodeCase{-3016, ThrownClass::runtime},
        CodeCase{-3017, ThrownClass::protocol}, CodeCase{-3099, ThrownClass::protocol},
        // Everything else is unrecognised, neighbours of listed codes included.
        CodeCase{-3002, ThrownClass::unrecognised}, CodeCase{-3000, ThrownClass::unrecognised},
        CodeCase{-2995, ThrownClass::unrecognised}, CodeCase{-3098, ThrownClass::unrecognised},
        CodeCase{-3100, ThrownClass::unrecognised}, CodeCase{-750, ThrownClass::unrecognised},
        CodeCase{-1, ThrownClass::unrecognised}, CodeCase{5, ThrownClass::unrecognised},
        CodeCase{1000, ThrownClass::unrecognised}, CodeCase{1004, ThrownClass::unrecognised}),
    [](const auto& info) {
        const int code = info.param.code;
        return (code < 0 ? "Minus" : "Code") + std::to_string(code < 0 ? -code : code);
    });

struct LastErrorCase {
    const char* name;
    // nullopt scripts a missing text, which is a different case from an empty one.
    std::optional<std::string> text;
    int status;
    std::string expected;
};

class GetLastErrorTextTest : public ::testing::TestWithParam<LastErrorCase> {
protected:
    void SetUp() override { ChannelDouble::instance().reset(); }
};

TEST_P(GetLastErrorTextTest, FollowsTextPointerAndStatus) {
    ChannelDouble::instance().scriptLastError(GetParam().text, GetParam().status);
    EXPECT_EQ(getLastErrorText(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(FourCases, GetLastErrorTextTest,
                         ::testing::Values(LastErrorCase{"TextAndSuccess", "socket closed by peer",
                                                         0, "socket closed by peer"},
                                           LastErrorCase{"TextAndFailure", "socket closed by peer",
                                                         3, ""},
                                           LastErrorCase{"NoTextAndFailure", std::nullopt, 3,
                                                         "Could not retrieve last error message."},
                                           LastErrorCase{"NoTextAndSuccess", std::nullopt, 0,
                                                         "No error message received"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
