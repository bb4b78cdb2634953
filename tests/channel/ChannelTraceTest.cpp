// VMQRV_TRACE: one line per exchange appended to the file it names, from any thread, with the
// endpoint, operation, sizes, duration and outcome code, and never a byte of a header value or
// body; a file that cannot be opened leaves the channel working.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ChannelExchange.h"
#include "tests/support/TempDir.h"

#if defined(_WIN32)
#include "tests/support/PosixEnvironmentWindows.h"
#endif

namespace Velmora::Net::VmQuorvane::Testing {
namespace {

using ::testing::HasSubstr;

#if defined(_WIN32)
const std::string nobodyListens = "tcp:127.0.0.1:1";
#else
const std::string nobodyListens = "unix:/nonexistent/quorvane.sock";
#endif

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class ChannelTraceTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("VMQRV_ENDPOINT");
        setenv("VMQRV_TRACE", tracePath_.c_str(), 1);
        ASSERT_EQ(initChannel(), 0);
    }
    void TearDown() override {
        unsetenv("VMQRV_TRACE");
        unsetenv("VMQRV_ENDPOINT");
        EXPECT_EQ(initChannel(), 0) << "closes the trace";
    }

    TempDir dir_;
    std::string tracePath_ = dir_.path() + "/trace.log";
};

TEST_F(ChannelTraceTest, WritesOneWholeLinePerExchangeOfEveryThreadAndNoHeaderValueOrBody) {
    constexpr int threads = 4;
    constexpr int exchanges = 25;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([worker] {
            const ChannelClient client{"secret-server", "secret-client-" + std::to_string(worker)};
            for (int round = 0; round < exchanges; ++round) {
                EXPECT_EQ(client.call("registerClient", "secret-body").code, 0);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    const std::vector<std::string> lines = linesOf(tracePath_);
    ASSERT_EQ(lines.size(), std::size_t{threads * exchanges});
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z thread=(\S+) )"
                          R"(endpoint=embedded operation=registerClient sent=(\d+) )"
                          R"(received=([1-9]\d*) duration=\d+us code=0)");
    std::set<std::string> threadIds;
    for (const std::string& text : lines) {
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(text, fields, line)) << text;
        threadIds.insert(fields[1]);
        EXPECT_THAT(text, Not(HasSubstr("secret")));
    }
    EXPECT_EQ(threadIds.size(), std::size_t{threads});
}

TEST_F(ChannelTraceTest, NamesTheEndpointAndTheFailureCodeOfAnExchangeThatFailed) {
    EXPECT_EQ(runExchange(operationBlock("frobnicate", "S", "c"), "").code, -3017);
    setenv("VMQRV_ENDPOINT", nobodyListens.c_str(), 1);
    ASSERT_EQ(initChannel(), 0);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "VmQRV Status check").code, -2996);
    const std::vector<std::string> lines = linesOf(tracePath_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(" endpoint=embedded operation=frobnicate sent="));
    EXPECT_THAT(lines[0], HasSubstr(" received=0 "));
    EXPECT_THAT(lines[0], testing::EndsWith(" code=-3017"));
    EXPECT_THAT(lines[1], HasSubstr(" endpoint=" + nobodyListens + " operation=getStatus sent="));
    EXPECT_THAT(lines[1], testing::EndsWith(" code=-2996"));
}

TEST_F(ChannelTraceTest, AFileThatCannotBeOpenedIsSaidOnceAndTheExchangesGoOn) {
    const std::string unusable = dir_.path() + "/missing/trace.log";
    setenv("VMQRV_TRACE", unusable.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(initChannel(), 0);
    EXPECT_EQ(initChannel(), 0);
    EXPECT_EQ(runExchange(operationBlock("getStatus"), "VmQRV Status check").code, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said,
                testing::StartsWith("VmQrvBinding: VMQRV_TRACE: cannot open " + unusable + ": "));
    EXPECT_THAT(said, testing::EndsWith("; the channel writes no trace\n"));
    EXPECT_EQ(said.find("VMQRV_TRACE", 20), std::string::npos) << "said once: " << said;
    EXPECT_TRUE(linesOf(tracePath_).empty());
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Testing
