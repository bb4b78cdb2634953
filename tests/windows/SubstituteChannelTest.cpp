// A program linked against the import library of the real channel, started from a folder that
// holds a substitute VmQrvBinding.dll (SubstituteChannel.cpp) beside the real client DLL: Windows
// looks in the program's own folder first, so the substitute is the channel. Its answers also
// bring a DomException out of the client DLL into the program.
#include <windows.h>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/vmqrv.h>

#include "tests/support/ThrownClass.h"

namespace Velmora::Net::VmQuorvane::Client {
namespace {

using Strings = std::vector<std::string>;

std::filesystem::path folderOfModule(HMODULE module) {
    char name[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, name, MAX_PATH);
    return std::filesystem::path(std::string(name, length)).parent_path();
}

class SubstituteChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string server = "S", client = "a", locale = "en_GB";
        connection_.registerClient(server, client, locale, shared_);
    }

    VmQRVConnection connection_;
    Strings shared_;
};

TEST_F(SubstituteChannelTest, TheChannelBesideTheProgramIsTheOneLoaded) {
    const HMODULE channel = GetModuleHandleA("VmQrvBinding.dll");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(folderOfModule(channel), folderOfModule(nullptr));
    EXPECT_NE(GetProcAddress(channel, "VmQrv_Init"), nullptr);
    EXPECT_EQ(shared_, Strings{"from-substitute"}) << "the real channel's service knows no one yet";
}

TEST_F(SubstituteChannelTest, DomExceptionOfTheClientDllIsCaughtInTheProgram) {
    shared_ = {"kept"};
    const Thrown thrown = catchThrown([&] { connection_.getSharedClients(shared_); });
    EXPECT_EQ(thrown.kind, ThrownClass::dom);
    EXPECT_EQ(thrown.message.rfind("Fatal Error: parsing: From-String: line 1, char ", 0), 0u)
        << thrown.message;
    EXPECT_EQ(shared_, Strings{"kept"});
    try {
        connection_.getSharedClients(shared_);
        ADD_FAILURE() << "no DomException";
    } catch (const Util::DomException& failure) {
        EXPECT_EQ(failure.getMessage(), thrown.message);
    }
}

} // namespace
} // namespace Velmora::Net::VmQuorvane::Client
