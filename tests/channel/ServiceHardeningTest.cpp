// quorvane-service against a local attacker: what it refuses to start with, and how it treats
// its files, its secrets and the peers it cannot vouch for.
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TestCertificates.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* secret = "S3cret";

class ServiceHardeningTest : public testing::Test {
protected:
    TempDir dir_;
};

// Settings that the service refuses at start, each with the exit code and a text that says why
// (and never a secret of the settings).
TEST_F(ServiceHardeningTest, RefusesToStartWithWhatOthersCouldExploit) {
    const std::string socket = "unix:" + dir_.path() + "/s.sock";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string text;
    } cases[] = {
        {"a malformed URI with a password",
         {"--store", std::string("postgresql:postgresql://u:") + secret + "@[::1/q"},
         2,
         "--store: postgresql: cannot read the connection string"},
        {"a bad percent-encoding in the password",
         {"--store", std::string("postgresql:postgresql://u:") + secret + "%zz@h/d"},
         2,
         "invalid percent-encoded token"},
        {"a misspelt store kind before a URI",
         {"--store", std::string("postgresq:postgresql://u:") + secret + "@h/d"},
         2,
         "\"postgresq:postgresql://u:********@h/d\": expected memory"},
        {"a misspelt store kind before key=value",
         {"--store", std::string("postgres:host=h password = '") + secret + "' dbname=d"},
         2,
         "\"postgres:host=h password = '********' dbname=d\": expected memory"},
        {"a password parameter of a misspelt kind's URI",
         {"--store", std::string("sqlite3:postgresql://h/d?password=") + secret + "&x=1"},
         2,
         "?password=********\": expected memory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--listen", socket};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome result = runService(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.text)) << c.name;
        EXPECT_THAT(result.err, Not(HasSubstr(secret))) << c.name;
    }
}

// SO_PEERCRED answers on TCP too, with the user -1: an entry for that number must match nobody.
TEST_F(ServiceHardeningTest, UserEntriesMatchUnixSocketPeersOnly) {
    const std::string access = dir_.write("access", "user:4294967295 * * *\n");
    const ServiceProcess service("tcp:127.0.0.1:0", {"--access", access});
    RawConnection connection(service.endpoint());
    connection.send(requestFrame(operationBlock("getStatus"), ""));
    Frame frame;
    ASSERT_TRUE(connection.readFrame(frame));
    EXPECT_EQ(frame.value, -3001);
    EXPECT_EQ(frame.payload, "the service admits only the credentials of its access file, and "
                             "this connection shows none (a client certificate, a token or a Unix "
                             "user)");
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
