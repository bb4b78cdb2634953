// quorvane-service.exe started without --listen: Windows has no Unix sockets, so the service
// listens on a free TCP port of the loopback, names it in its ready line, and serves it.
#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <vmqrv/vmqrv.h>

#include "tests/support/ChildProcess.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

TEST(DefaultListenTest, ServiceWithoutListenServesALoopbackPort) {
    ChildProcess service(QUORVANE_SERVICE_PATH, {}, {});
    ASSERT_TRUE(service.waitForOutput("\n", std::chrono::seconds(20))) << service.output();
    const std::string ready = service.output();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        ready, match, std::regex("^listening on (tcp:127\\.0\\.0\\.1:[1-9][0-9]*)\r?\n")))
        << ready;
    setenv("VMQRV_ENDPOINT", match[1].str().c_str(), 1);
    Client::VmQRVConnection connection;
    EXPECT_EQ(connection.getStatus(), 0);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
