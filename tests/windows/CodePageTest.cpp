// The native code page on Windows is the process's ANSI code page. This test runs without the
// UTF-8 code page resource of the other tests, once per code page, with Wine's locale chosen by
// the environment (tests/windows/CMakeLists.txt); VMQRV_EXPECTED_CODE_PAGE names the page.
#include <windows.h>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChannelDouble.h"
#include "transport/VmQRVRequest.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using Testing::ChannelDouble;

// A client ID with letters beyond ASCII, in the native bytes of a code page and in UTF-8.
struct Sample {
    std::string native;
    std::string utf8;
};

const std::map<UINT, Sample> samples = {
    // "Zoë Müller-Ångström"
    {1252, {"Zo\xEB M\xFCller-\xC5ngstr\xF6m", "Zo\xC3\xAB M\xC3\xBCller-\xC3\x85ngstr\xC3\xB6m"}},
    // "Привет, мир"
    {1251,
     {"\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"}},
};

TEST(CodePageTest, HeaderBlockReachesTheChannelAsUtf8) {
    const char* expected = std::getenv("VMQRV_EXPECTED_CODE_PAGE");
    ASSERT_NE(expected, nullptr) << "VMQRV_EXPECTED_CODE_PAGE names the code page of this run";
    ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected)))
        << "the locale of this run did not give the expected ANSI code page";
    const Sample& sample = samples.at(GetACP());

    ChannelDouble& channel = ChannelDouble::instance();
    channel.reset();
    channel.scriptExchange("VmQRV get status");
    VmQRVRequest request;
    request.addHeader("Service-Name", "VmQRVRequest");
    request.addHeader("Client-ID", sample.native.c_str());
    std::istringstream body("VmQRV get status");
    request.setRequestStream(&body);
    request.execute();

    ASSERT_FALSE(channel.sentTexts().empty());
    const std::string headerBlock = channel.sentTexts().front();
    EXPECT_NE(headerBlock.find("Client-ID=" + sample.utf8 + "\r\n"), std::string::npos)
        << headerBlock;
    EXPECT_EQ(headerBlock.find(sample.native), std::string::npos) << headerBlock;
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
