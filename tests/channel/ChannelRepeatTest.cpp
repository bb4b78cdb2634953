// A request cut off after it reached a real quorvane-service: the channel sends it once more with
// its ID and gets the recorded answer, and the event is queued once. Frames without an ID, as
// older channels send them, are served as before.
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/VmQrvBinding.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/CuttingProxy.h"
#include "tests/support/FrameBytes.h"
#include "tests/support/RawConnection.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SharedClientsText.h"
#include "tests/support/TempDir.h"

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

// Both tests run once for each store. The fixture starts a fresh service for every test, and
// connectTo moves the channel between that service and a proxy in front of it.
struct StoreCase {
    const char* name;
    bool sqlite;
};

void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << c.name;
}

class ChannelRepeatTest : public testing::TestWithParam<StoreCase> {
protected:
    void SetUp() override {
        std::vector<std::string> args;
#if defined(_WIN32)
        if (GetParam().sqlite) {
            // Leaves SetUp before a service exists. TearDown still runs after a skip, so it must
            // not use service_.
            GTEST_SKIP() << "the SQLite store of quorvane-service is not built for Windows";
        }
#endif
        if (GetParam().sqlite) {
            // The file lies in the test's own directory, so no recorded answer or queued event
            // carries over from another test. The memory case passes no arguments and gets the
            // service's default store.
            args = {"--store", "sqlite:" + dir_.path() + "/store.db"};
        }
        service_ = std::make_unique<ServiceProcess>(listenEndpoint(dir_, "service.sock"), args);
        serviceEndpoint_ = service_->endpoint();
    }
    void TearDown() override {
        VmQrv_Term();
    }

    // The channel is shut down first, so that initChannel starts anew with the endpoint set here
    // and no connection to the old one is used again.
    void connectTo(const std::string& endpoint) {
        VmQrv_Term();
        setenv("VMQRV_ENDPOINT", endpoint.c_str(), 1);
        setenv("VMQRV_TIMEOUT_MS", "10000", 1);
        ASSERT_EQ(initChannel(), 0);
    }

    const TempDir dir_;
    // Declared after dir_ and so destroyed before it: the service is gone before the directory
    // with its socket and store.
    std::unique_ptr<ServiceProcess> service_;
    std::string serviceEndpoint_;
    const ChannelClient sender_{"S", "a"};
    const ChannelClient recipient_{"S", "b"};
};

TEST_P(ChannelRepeatTest, PutCutOffBeforeItsAnswerGetsTheRecordedAnswerAndIsQueuedOnce) {
    // Both clients register directly with the service, so the put is the first request that the
    // proxy sees and gets index 0 below.
    connectTo(serviceEndpoint_);
    ASSERT_EQ(sender_.call("registerClient").code, 0);
    ASSERT_EQ(recipient_.call("registerClient").code, 0);
    CuttingProxy proxy(listenEndpoint(dir_, "proxy.sock"), {serviceEndpoint_});
    connectTo(proxy.endpoint());
    const ExchangeResult put = sender_.call("putEvents", "once;");
    ASSERT_EQ(put.code, 0) << put.error;
    EXPECT_EQ(put.answer, sharedClientsDocument({"b"}));
    const ExchangeResult events = recipient_.call("getEvents");
    ASSERT_EQ(events.code, 0) << events.error;
    EXPECT_EQ(events.answer, "once;") << "the repeat queued nothing";
    // The first fetch emptied the queue. A second copy that arrived late would show up here.
    EXPECT_EQ(recipient_.call("getEvents").answer, "");
    VmQrv_Term();
    const std::vector<Frame> requests = proxy.stop();
    // At least two, because the getEvents calls went through the proxy as well. Only the put and
    // its repeat are compared.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, 1);
    EXPECT_EQ(requests[1].type, 7) << "the cut-off put went again as a repeat";
    EXPECT_EQ(requests[1].value, requests[0].value);
    EXPECT_NE(requests[0].value, 0);
}

// What a channel of the previous version sends: requests without an ID, served each time. A
// repeat frame with an earlier request's ID gets that request's answer.
TEST_P(ChannelRepeatTest, RequestsWithoutAnIdAreServedEachTimeRepeatsGetTheRecordedAnswer) {
    connectTo(serviceEndpoint_);
    ASSERT_EQ(sender_.call("registerClient").code, 0);
    ASSERT_EQ(recipient_.call("registerClient").code, 0);
    const std::string put = operationBlock("putEvents", "S", "a");
    RawConnection raw(serviceEndpoint_);
    Frame reply;
    // The first two frames are identical and have no ID, so the service must queue "old;" twice.
    // The third has ID 42, which the repeat further down refers to.
    for (const std::string& frame :
         {requestFrame(put, "old;"), requestFrame(put, "old;"),
          frameBytes(1, 1, static_cast<std::uint32_t>(put.size()), 4, 42) + put + "new;"}) {
        ASSERT_TRUE(raw.send(frame));
        ASSERT_TRUE(raw.readFrame(reply));
        EXPECT_EQ(reply.type, 2) << reply.payload;
    }
    // c joins between the request and its repeat. If the put were served again its answer would
    // name b and c, so an answer with b alone must be the recorded one.
    const ChannelClient late{"S", "c"};
    const ExchangeResult registered = late.call("registerClient");
    ASSERT_EQ(registered.code, 0) << registered.error;
    // Type 7 with ID 42 and the same content as the third frame above.
    ASSERT_TRUE(
        raw.send(frameBytes(1, 7, static_cast<std::uint32_t>(put.size()), 4, 42) + put + "new;"));
    ASSERT_TRUE(raw.readFrame(reply));
    EXPECT_EQ(reply.type, 2);
    EXPECT_EQ(reply.payload, sharedClientsDocument({"b"})) << "the answer recorded before c came";
    EXPECT_EQ(recipient_.call("getEvents").answer, "old;old;new;");
    // c would have received "new;" if the repeat had been carried out as a new put, since it was
    // registered by then.
    EXPECT_EQ(late.call("getEvents").answer, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, ChannelRepeatTest,
                         testing::Values(StoreCase{"Memory", false}, StoreCase{"Sqlite", true}),
                         [](const testing::TestParamInfo<StoreCase>& info) {
                             // The name becomes part of the test name, where googletest allows
                             // only letters, digits and underscores, and it must differ between
                             // the cases.
                             return info.param.name;
                         });

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
