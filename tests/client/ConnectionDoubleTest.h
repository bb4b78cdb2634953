#ifndef VMQRV_TESTS_CLIENT_CONNECTIONDOUBLETEST_H
#define VMQRV_TESTS_CLIENT_CONNECTIONDOUBLETEST_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vmqrv/VmQRVConnection.h>

#include "tests/support/ChannelDouble.h"
#include "tests/support/SharedClientsText.h"

namespace Velmora::Net::VmQuorvane::Client {

// One request as it reached the scripted channel: its header block, the headers read back out
// of it, and its body chunks joined.
struct SentRequest {
    std::string block;
    std::map<std::string, std::string> headers;
    std::string body;
    int bodyChunks = 0;
};

using Testing::sharedClientsDocument;

// A named script of the channel double: one case of a table of failures.
struct ScriptCase {
    const char* description;
    std::function<void(Testing::ChannelDouble&)> script;
};

// Fixture for connection tests against the scriptable channel double.
class ConnectionDoubleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The requests recorded so far, split at each header block.
    std::vector<SentRequest> requests() const;
    // Registers @p connection as server @p server, client @p client with @p locale against a
    // scripted empty answer, then forgets the recorded calls.
    void registerAs(VmQRVConnection& connection, std::string server, std::string client,
                    std::string locale = "");

    Testing::ChannelDouble& channel_ = Testing::ChannelDouble::instance();
};

} // namespace Velmora::Net::VmQuorvane::Client

#endif
