// Two quorvane-service instances on one PostgreSQL database: a put cut off after it reached the
// first is repeated through the channel at the second, which answers with the answer the first
// recorded in the store and queues nothing again.
#include <array>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/CuttingProxy.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SharedClientsText.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// Moves the channel to another socket: the old one is closed with VmQrv_Term, the environment
// changed, and only then the channel opened again. A failed ASSERT here leaves this function
// alone, so the calling test still runs on.
void connectTo(const std::string& socketPath) {
    VmQrv_Term();
    setenv("VMQRV_ENDPOINT", ("unix:" + socketPath).c_str(), 1);
    setenv("VMQRV_TIMEOUT_MS", "10000", 1);
    ASSERT_EQ(initChannel(), 0);
}

TEST(PostgresRepeatTest, PutCutOffAtOneInstanceIsRepeatedAtTheOtherAndQueuedOnce) {
    if (const auto reason = PostgresServer::missing()) {
        GTEST_SKIP() << *reason;
    }
    const std::string conninfo = sharedPostgresServer().createDatabase();
    const TempDir dir;
    const std::array<std::string, 2> sockets = {dir.path() + "/a.sock", dir.path() + "/b.sock"};
    std::array<std::unique_ptr<ServiceProcess>, 2> instances;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        instances[i] = std::make_unique<ServiceProcess>(
            "unix:" + sockets[i], std::vector<std::string>{"--store", "postgresql:" + conninfo});
    }
    // Both clients register straight at the first instance, before the proxy exists, so the first
    // frame the proxy records is the put and not a registration.
    const ChannelClient sender{"S", "a"};
    const ChannelClient recipient{"S", "b"};
    connectTo(sockets[0]);
    ASSERT_EQ(sender.call("registerClient").code, 0);
    ASSERT_EQ(recipient.call("registerClient").code, 0);

    CuttingProxy proxy(dir.path() + "/proxy.sock", {sockets[0], sockets[1]});
    connectTo(dir.path() + "/proxy.sock");
    const ExchangeResult put = sender.call("putEvents", "once;");
    ASSERT_EQ(put.code, 0) << put.error;
    EXPECT_EQ(put.answer, sharedClientsDocument({"b"}));
    const ExchangeResult events = recipient.call("getEvents");
    ASSERT_EQ(events.code, 0) << events.error;
    // The exact text matters: had the second instance queued the repeat too, the answer would be
    // "once;once;".
    EXPECT_EQ(events.answer, "once;") << "the repeat at the second instance queued nothing";
    EXPECT_EQ(recipient.call("getEvents").answer, "");
    VmQrv_Term();
    const std::vector<Frame> requests = proxy.stop();
    // The getEvents calls add frames after the put, so the count has only a lower bound. The first
    // two frames are the put and its repeat, which carries the same value under another type.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, 1);
    EXPECT_EQ(requests[1].type, 7);
    EXPECT_EQ(requests[1].value, requests[0].value);
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
