// The native code page on Windows is the process's ANSI code page. This test runs without the
// UTF-8 code page resource of the other tests, once per ANSI code page of Windows, with Wine's
// locale chosen by the environment (tests/windows/CMakeLists.txt); VMQRV_EXPECTED_CODE_PAGE
// names the page.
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

// One per ANSI code page of Windows, each of whose converters the Windows build keeps of ICU's
// data (cmake/windows/icu-data-items.txt).
const std::map<UINT, Sample> samples = {
    // ภาษาไทย
    {874,
     {"\xC0\xD2\xC9\xD2\xE4\xB7\xC2",
      "\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"}},
    // 日本語
    {932, {"\x93\xFA\x96{\x8C\xEA", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}},
    // 简体中文
    {936, {"\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87"}},
    // 한국어
    {949, {"\xC7\xD1\xB1\xB9\xBE\xEE", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"}},
    // 繁體中文
    {950,
     {"\xC1"
      "c\xC5\xE9\xA4\xA4\xA4\xE5",
      "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87"}},
    // Zażółć gęślą
    {1250,
     {"Za\xBF\xF3\xB3\xE6 g\xEA\x9Cl\xB9",
      "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85"}},
    // Привет, мир
    {1251,
     {"\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"}},
    // Zoë Müller-Ångström
    {1252, {"Zo\xEB M\xFCller-\xC5ngstr\xF6m", "Zo\xC3\xAB M\xC3\xBCller-\xC3\x85ngstr\xC3\xB6m"}},
    // Ελληνικά
    {1253,
     {"\xC5\xEB\xEB\xE7\xED\xE9\xEA\xDC",
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"}},
    // Türkçe ığş
    {1254,
     {"T\xFCrk\xE7"
      "e \xFD\xF0\xFE",
      "T\xC3\xBCrk\xC3\xA7"
      "e \xC4\xB1\xC4\x9F\xC5\x9F"}},
    // עברית
    {1255, {"\xF2\xE1\xF8\xE9\xFA", "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA"}},
    // العربية
    {1256,
     {"\xC7\xE1\xDA\xD1\xC8\xED\xC9", "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9"}},
    // Lietuvių ąčę
    {1257, {"Lietuvi\xF8 \xE0\xE8\xE6", "Lietuvi\xC5\xB3 \xC4\x85\xC4\x8D\xC4\x99"}},
    // Đương
    {1258, {"\xD0\xFD\xF5ng", "\xC4\x90\xC6\xB0\xC6\xA1ng"}},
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
