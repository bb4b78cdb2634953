// The programs' command line on Windows, read as UTF-16 and converted to the ANSI code page: a
// program without the UTF-8 code page resource (CommandLineEcho.cpp) run under a locale of code
// page 1252. What the code page holds arrives as its bytes; what it does not hold is refused,
// never written as "?" nor as a look-alike letter.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

struct ArgumentCase {
    const char* name;
    std::string argument; // UTF-8
    std::string bytes;    // what the echo writes in code page 1252, or "" when it is refused
};

const ArgumentCase argumentCases[] = {
    {"Ascii", "billing", "62 69 6C 6C 69 6E 67"},
    {"WesternLetters", "Zo\xC3\xAB", "5A 6F EB"},                         // Zoë
    {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""}, // Привет
    {"LettersWithLookAlikes", "\xC5\x81\xC3\xB3\x64\xC5\xBA", ""},        // Łódź
};

void PrintTo(const ArgumentCase& argument, std::ostream* stream) {
    *stream << argument.name;
}

class CommandLineTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(CommandLineTest, ArgumentsArriveInTheAnsiCodePageOrAreRefused) {
    const ArgumentCase& argument = GetParam();
    ChildProcess echo(COMMAND_LINE_ECHO_PATH, {"first", argument.argument},
                      {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}});
    const Outcome outcome = echo.finish("", std::chrono::seconds(20));
    if (argument.bytes.empty()) {
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err.rfind("argument 2 holds characters that the ANSI code page (1252) "
                                    "cannot hold",
                                    0),
                  0u)
            << outcome.err;
    } else {
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "66 69 72 73 74\r\n" + argument.bytes + "\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineTest, ::testing::ValuesIn(argumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
