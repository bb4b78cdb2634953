// What VmQrv_Init accepts of VMQRV_ENDPOINT, VMQRV_TIMEOUT_MS and VMQRV_CONNECT_TIMEOUT_MS, and
// how it refuses the rest: code 1001 with a text that names the variable, and -2999 for the
// exchanges after it. Nothing is connected to: the endpoints need not exist.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// Sets the three variables to one combination of texts per case, initialises the channel and
// expects either success or one exact refusal. A SettingsCase is a row of the tables at the end,
// and the one parameterised test runs for each row. The fixture first initialises the channel with
// the variables unset, so a refused case also shows that the earlier good settings are no longer
// used: the next exchange fails with the same text. The variables are process-wide, so the fixture
// clears them before and after each case.
struct SettingsCase {
    const char* name;
    // Without a value the variable is unset, which differs from an empty text: an empty endpoint
    // is refused, an unset one accepted.
    std::optional<std::string> endpoint;
    std::optional<std::string> timeoutMs;
    std::optional<std::string> connectTimeoutMs;
    std::string fault; // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingsCase. Without it, failures would show the parameter as raw bytes.
void PrintTo(const SettingsCase& c, std::ostream* out) {
    *out << c.name;
}

// Takes an optional, so that an empty text can really be set and is not mistaken for "unset".
void setOrUnset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// Each case follows a VmQrv_Init that succeeded, and leaves usable settings behind.
class ChannelSettingsTest : public testing::TestWithParam<SettingsCase> {
protected:
    void SetUp() override { useDefaults(); }
    void TearDown() override {
        // A refused case leaves the channel with unusable settings, so good ones are put in place
        // before it is ended.
        useDefaults();
        VmQrv_Term();
    }
    static void useDefaults() {
        for (const char* name :
             {"VMQRV_ENDPOINT", "VMQRV_TIMEOUT_MS", "VMQRV_CONNECT_TIMEOUT_MS"}) {
            unsetenv(name);
        }
        // Checks with EXPECT, so a failure here is reported but the case still runs.
        EXPECT_EQ(initChannel(), 0);
    }
};

TEST_P(ChannelSettingsTest, InitAcceptsOrRefusesWithTheReason) {
    const SettingsCase& c = GetParam();
    setOrUnset("VMQRV_ENDPOINT", c.endpoint);
    setOrUnset("VMQRV_TIMEOUT_MS", c.timeoutMs);
    setOrUnset("VMQRV_CONNECT_TIMEOUT_MS", c.connectTimeoutMs);
    const int code = initChannel();
    const char* text = nullptr;
    // Fetched before any other call, so that the text belongs to the initialisation above.
    VmQrv_GetLastError(&text);
    if (c.fault.empty()) {
        EXPECT_EQ(code, 0) << text;
        // An accepted case ends here: its endpoints need not exist, so an exchange would prove
        // nothing.
        return;
    }
    EXPECT_EQ(code, 1001);
    // Compares the contents, because one side is a std::string, and the whole text, not a part of
    // it.
    EXPECT_EQ(text, c.fault);
    // The refusal is remembered: the exchange reports it under its own code, -2999 in place of
    // 1001, with an unchanged text.
    const ExchangeResult exchange = runExchange(operationBlock("getStatus"), "x");
    EXPECT_EQ(exchange.code, -2999);
    EXPECT_EQ(exchange.error, c.fault);
}

// This and the next constant must stay above the tables that use them.
const std::string twoEndpoints = "tcp:127.0.0.1:7000,tcp:127.0.0.1:7001";
// Begins with the closing quote of the value, so "\"0" + notMilliseconds reads "0" is not a number
// and so on. The upper limit is one day: 24 * 3600 * 1000 = 86400000. The tables try that value,
// which is accepted, and 86400001, which is not.
const std::string notMilliseconds = "\" is not a number of milliseconds from 1 to 86400000";

// Items are counted from 1 and blank ones count too, so a trailing comma after one endpoint makes
// item 2 empty. Duplicates are found after parsing: tcp:::1:7000 equals tcp:[::1]:7000. A connect
// timeout longer than the overall one is accepted, and a bad one is refused even for embedded. The
// name of a row becomes part of the test's name, so it must be unique within its table and consist
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Values, ChannelSettingsTest,
    testing::Values(
        SettingsCase{"NoneSet", std::nullopt, std::nullopt, std::nullopt, ""},
        SettingsCase{"EmbeddedAlone", "embedded", std::nullopt, std::nullopt, ""},
        SettingsCase{"SeveralEndpoints", twoEndpoints, "500", "100", ""},
        SettingsCase{"WhiteSpaceAroundItems", " tcp:127.0.0.1:7000 ,\ttcp:[::1]:7001\n",
                     std::nullopt, std::nullopt, ""},
        SettingsCase{"WhiteSpaceAroundEmbedded", " embedded ", std::nullopt, std::nullopt, ""},
        SettingsCase{"ConnectTimeoutBeyondTheOverallOne", twoEndpoints, "100", "86400000", ""},
        SettingsCase{"OnlyWhiteSpace", "  ", std::nullopt, std::nullopt,
                     "VMQRV_ENDPOINT: \"  \" names no endpoint (unset it for embedded)"},
        SettingsCase{"EmptyItemBetween", "tcp:127.0.0.1:7000, ,tcp:127.0.0.1:7001", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: item 2 of \"tcp:127.0.0.1:7000, ,tcp:127.0.0.1:7001\" is "
                     "empty"},
        SettingsCase{"TrailingComma", "tcp:127.0.0.1:7000,", std::nullopt, std::nullopt,
                     "VMQRV_ENDPOINT: item 2 of \"tcp:127.0.0.1:7000,\" is empty"},
        SettingsCase{"LeadingComma", ",tcp:127.0.0.1:7000", std::nullopt, std::nullopt,
                     "VMQRV_ENDPOINT: item 1 of \",tcp:127.0.0.1:7000\" is empty"},
        SettingsCase{"NamedTwice", "tcp:127.0.0.1:7000, tcp:127.0.0.1:7000", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: tcp:127.0.0.1:7000 is named twice in \"tcp:127.0.0.1:7000, "
                     "tcp:127.0.0.1:7000\""},
        SettingsCase{"NamedTwiceInAnotherSpelling", "tcp:[::1]:7000,tcp:::1:7000", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: tcp:[::1]:7000 is named twice in "
                     "\"tcp:[::1]:7000,tcp:::1:7000\""},
        SettingsCase{"EmbeddedAmongSockets", "embedded,tcp:127.0.0.1:7000", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: \"embedded,tcp:127.0.0.1:7000\": embedded cannot stand in a "
                     "list with other endpoints"},
        SettingsCase{"EmbeddedAfterSockets", "tcp:127.0.0.1:7000 , embedded", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: \"tcp:127.0.0.1:7000 , embedded\": embedded cannot stand "
                     "in a list with other endpoints"},
        SettingsCase{"OneItemMalformed", "tcp:127.0.0.1:7000,tcp:127.0.0.1", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: endpoint \"tcp:127.0.0.1\" needs a host and a port: "
                     "tcp:HOST:PORT"},
        SettingsCase{"OneItemOfAnotherKind", "tcp:127.0.0.1:7000,http://q", std::nullopt,
                     std::nullopt,
                     "VMQRV_ENDPOINT: endpoint \"http://q\": expected embedded, unix:PATH, "
                     "tcp:HOST:PORT or tls:HOST:PORT"},
        SettingsCase{"ConnectTimeoutZero", twoEndpoints, std::nullopt, "0",
                     "VMQRV_CONNECT_TIMEOUT_MS: \"0" + notMilliseconds},
        SettingsCase{"ConnectTimeoutNotANumber", twoEndpoints, std::nullopt, "2s",
                     "VMQRV_CONNECT_TIMEOUT_MS: \"2s" + notMilliseconds},
        SettingsCase{"ConnectTimeoutNegative", "embedded", std::nullopt, "-5",
                     "VMQRV_CONNECT_TIMEOUT_MS: \"-5" + notMilliseconds},
        SettingsCase{"ConnectTimeoutTooLong", twoEndpoints, std::nullopt, "86400001",
                     "VMQRV_CONNECT_TIMEOUT_MS: \"86400001" + notMilliseconds},
        SettingsCase{"TimeoutNotANumber", twoEndpoints, "soon", "100",
                     "VMQRV_TIMEOUT_MS: \"soon" + notMilliseconds}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// A variable set to the empty text; on Windows setting one so removes it.
#if !defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(
    EmptyValues, ChannelSettingsTest,
    testing::Values(SettingsCase{"Endpoint", "", std::nullopt, std::nullopt,
                                 "VMQRV_ENDPOINT: \"\" names no endpoint (unset it for embedded)"},
                    SettingsCase{"ConnectTimeout", twoEndpoints, std::nullopt, "",
                                 "VMQRV_CONNECT_TIMEOUT_MS: \"" + notMilliseconds}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });
#endif

// A token goes only where the peer is checked before it is sent: never over plain TCP. The token
// file is read only when a connection opens: here it need not exist.
TEST(ChannelTokenSettingsTest, InitRefusesATokenForPlainTcp) {
    const std::string plain = "VMQRV_TOKEN_FILE: a token is never sent over plain TCP (";
    const std::string instead = "): use tls:HOST:PORT, or unix:PATH on the same machine";
    const struct {
        const char* endpoints;
        std::string fault; // empty: accepted
    } cases[] = {
        {"embedded", ""},
        {"tcp:127.0.0.1:7000", plain + "tcp:127.0.0.1:7000" + instead},
#if !defined(_WIN32) // Windows builds have neither unix: nor tls:
        {"unix:/run/quorvane.sock", ""},
        {"tls:localhost:7000,unix:/run/quorvane.sock", ""},
        {"unix:/run/quorvane.sock,tls:localhost:7000,tcp:[::1]:7001",
         plain + "tcp:[::1]:7001" + instead},
#endif
    };
    setenv("VMQRV_TOKEN_FILE", "missing.token", 1);
    for (const auto& c : cases) {
        setenv("VMQRV_ENDPOINT", c.endpoints, 1);
        const int code = initChannel();
        const char* text = nullptr;
        VmQrv_GetLastError(&text);
        EXPECT_EQ(code, c.fault.empty() ? 0 : 1001) << c.endpoints;
        if (!c.fault.empty()) {
            EXPECT_EQ(text, c.fault);
        }
    }
    unsetenv("VMQRV_TOKEN_FILE");
    unsetenv("VMQRV_ENDPOINT");
    EXPECT_EQ(initChannel(), 0);
    VmQrv_Term();
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
